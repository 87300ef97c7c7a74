// "/media/<ticket>/<file name>": one stored file for a plain URL without
// token headers, to loopback callers only, with byte ranges. A ticket
// reaches only the resource it was issued for; its file name must match
// byte for byte. Nothing is logged (ticket texts are secrets).
//
// The files come through MediaFiles, the port over the resource store's
// tickets and reads and the playback copies; any number of requests at a
// time, each with its own file handle.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/kernel/env.h"
#include "system/http/serve_content.h"

namespace zolvex::asset {
class Service;
}
namespace zolvex::playback {
class Service;
}

namespace zolvex::bootstrap {

struct MediaTicketInfo {
  std::string user_id;
  std::string resource_id;
  std::string variant;  // "playback" or "original"
  std::string file_name;
  std::string mime_type;
};

struct OpenedMedia {
  std::unique_ptr<http::SeekableReader> body;  // null when it cannot seek
  int64_t size = 0;
  std::string mime_type;  // the resource record's
  std::string kind;       // the resource record's ("file" is never shown inline)
};

class MediaFiles {
 public:
  virtual ~MediaFiles() = default;
  virtual bool HasTickets() const = 0;
  // The valid ticket (its life may slide forward).
  virtual std::optional<MediaTicketInfo> Lookup(std::string_view ticket) = 0;
  virtual bool HasPlayback() const = 0;
  // The playback copy; playback::ErrPlaybackNotReady while it is made.
  virtual Result<OpenedMedia> OpenPlayback(std::string_view user_id,
                                           std::string_view resource_id) = 0;
  virtual Result<OpenedMedia> OpenStored(std::string_view user_id,
                                         std::string_view resource_id) = 0;
};

// The port over the resource service's tickets and stored files and the
// playback copies; both outlive it.
std::unique_ptr<MediaFiles> NewServiceMediaFiles(asset::Service* assets,
                                                 playback::Service* playback);

// `files` may be null (503 "unavailable").
void ServeLoopbackMediaTicket(http::Request& request, http::ResponseWriter& writer,
                              MediaFiles* files, const EnvLookup& env = ProcessEnv());

}  // namespace zolvex::bootstrap
