// Single-frame jobs for the asset library: a JPEG poster of a video that
// avoids a black first frame, and a bounded PNG or JPEG preview of a still
// image with its recorded orientation applied. Both write a temporary file
// beside the target and publish it by renaming, so a reader never sees a
// half-written file and a failure leaves the target as it was.
//
// No shared state; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "kernel/context.h"
#include "kernel/error.h"
#include "mediatools/tools.h"

namespace zolvex::mediatools {

Status ExtractVideoPoster(const Context& ctx, std::string_view video, std::string_view target,
                          int max_edge, const ToolEnvironment& where = {});

Status ScaleImagePreview(const Context& ctx, std::string_view source, std::string_view target,
                         int max_edge, int orientation, bool png,
                         const ToolEnvironment& where = {});

// True when a sampled grid of at most 8x8 points is dark throughout (mean
// brightness below 6, none 16 or above). A file that does not decode is
// not black.
bool IsMostlyBlackJPEG(std::string_view path);

// The scale filters (exposed for tests).
std::string PosterScaleFilter(int max_edge);
std::string PreviewFilter(int max_edge, int orientation);

}  // namespace zolvex::mediatools
