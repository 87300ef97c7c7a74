// Single-frame jobs for the asset library: a JPEG poster of a video that
// avoids a black first frame (ffmpeg), and a bounded PNG or JPEG preview of
// a still image with its recorded orientation applied (the vips command
// line, which streams the picture instead of decoding it whole). Both write a temporary file
// beside the target and publish it by renaming, so a reader never sees a
// half-written file and a failure leaves the target as it was.
//
// No shared state; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "media/mediatools/tools.h"

namespace zolvex::mediatools {

Status ExtractVideoPoster(const Context& ctx, std::string_view video, std::string_view target,
                          int max_edge, const ToolEnvironment& where = {});

// Scales source so that its longer side is at most max_edge (never
// enlarging), ignoring the file's own orientation tag, then applies
// orientation (EXIF values 2 to 8) and writes PNG (png) or JPEG without
// metadata. Every run stays near 200 MiB resident at most: pictures above
// 2^28 pixels, pictures the loader would decode whole into more than
// 128 MiB (GIF, interlaced PNG, progressive JPEG, lossless, animated or
// transparent WebP by their size, TIFF by its strips or tiles) and rows of
// more than 256 KiB fail from the header, before any tool runs.
Status ScaleImagePreview(const Context& ctx, std::string_view source, std::string_view target,
                         int max_edge, int orientation, bool png,
                         const ToolEnvironment& where = {});

// True when a sampled grid of at most 8x8 points is dark throughout (mean
// brightness below 6, none 16 or above). A file that does not decode is
// not black.
bool IsMostlyBlackJPEG(std::string_view path);

// The poster's scale filter (exposed for tests).
std::string PosterScaleFilter(int max_edge);

}  // namespace zolvex::mediatools
