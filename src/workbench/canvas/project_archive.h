// The project export archive of one canvas: a ZIP holding a copy of every
// media file the document refers to in the workspace's resource store and,
// last, "projects.json" with the document. Media are read only through the
// ArchiveSource port and streamed into the archive one at a time.
//
// Threading contract: WriteProjectArchive runs on its caller's thread and
// keeps no state between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "base/ziparchive/writer.h"

namespace zolvex::canvas {

struct ArchiveMedia {
  // Pulls the file's bytes (0: the end); absent when the media is not
  // available. Closing is the source's business once the reader is dropped.
  ziparchive::ReadFunc body;
  std::string mime_type;
  int64_t bytes = 0;
};

class ArchiveSource {
 public:
  virtual ~ArchiveSource() = default;
  virtual Result<ArchiveMedia> OpenArchiveMedia(const Context& ctx,
                                                std::string_view resource_id) const = 0;
};

// The extension for a media type ("image/png" -> ".png"), ".bin" when the
// type is unknown or malformed.
std::string MediaExtension(std::string_view mime_type);

// Writes the archive into sink; on error the sink holds a partial archive.
Status WriteProjectArchive(const Context& ctx, const ziparchive::SinkFunc& sink,
                           std::string_view document, const ArchiveSource& source, TimePoint now);

}  // namespace zolvex::canvas
