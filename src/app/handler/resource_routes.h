// The routes of stored media: the resource list, whole-file uploads,
// records, storage usage and the canvas document limit, playback
// preparation and cache, the media file with validators and ranges, the
// clamped asset reads with previews and posters, media tickets, and the
// chunked upload sessions.
//
// Registered under "/api" by the route tree root with the workspace's
// services: the resource store, the chunked uploads, the playback copies,
// the canvas document limit and the storage usage over the repository.
// Each handler runs on its request's thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "app/handler/services.h"
#include "library/asset/service.h"
#include "library/resource/chunked_upload.h"
#include "media/playback/service.h"
#include "store/model/resource_records.h"
#include "system/http/router.h"

namespace zolvex::handler {

// No answer of the clamped asset reads carries more than this.
inline constexpr int64_t kAssetClampBytes = int64_t{4} << 20;
inline constexpr int64_t kChunkStartBodyLimit = 16384;
// One chunk and the byte that shows it is too long.
inline constexpr int64_t kChunkBodyLimit = (int64_t{8} << 20) + 1;

void RegisterResourceRoutes(http::Group& api, const Services* service);
void RegisterResourceAssetRoutes(http::Group& api, const Services* service);
void RegisterResourceFileRoute(http::Group& api, const Services* service);
void RegisterChunkedUploadRoutes(http::Group& api, const Services* service);

// The acting user of an upload (whole or chunked) once the policy is read
// and the upload rate allows it; nullopt after the refusal is written.
std::optional<model::User> ResourceUploadUser(http::Request& request, http::ResponseWriter& writer,
                                              const Services& services,
                                              platform::RuntimePolicySetting* policy);

// The quoted entity tag of a resource file: its stored tag without blanks
// and quotes, else "<id>-<size>-<update time in Unix nanoseconds>";
// quotes, backslashes and control bytes escaped.
std::string ResourceResponseETag(const model::Resource& resource);
// The tag of the resource's playback copy: ":pb" before the closing quote.
std::string PlaybackETag(std::string_view etag);
// The file name extension (with its dot) of a media ticket's path.
std::string MediaExtensionForResource(std::string_view mime_type, std::string_view object_key,
                                      std::string_view kind);

}  // namespace zolvex::handler
