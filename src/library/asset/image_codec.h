// The in-process image work of the preview cache, over libvips (kept out
// of this header): a header-only read of width and height, and the whole
// preview step (full decode, bilinear scale to an exact size, orientation,
// PNG or JPEG encode without metadata).
//
// Loaders are chosen by the file's leading bytes (JPEG, PNG, GIF, WebP,
// TIFF), never by libvips' own sniffing, and libvips runs with its
// untrusted loaders blocked and its operation cache off, so one image's
// pixels are never kept after its call.
//
// Safe from any thread; each call works on its own images.
#pragma once

#include <string>
#include <string_view>

#include "base/kernel/error.h"

namespace zolvex::asset {

// The decoder could not read the whole image (corrupt or truncated file).
inline const Error kErrImageDecode = Error::New("image could not be decoded");

struct ImageDimensions {
  int width = 0;
  int height = 0;
};

// path is any path that opens the file (a /proc descriptor path included);
// leading is its first bytes (at least 12 when the file has them).
Result<ImageDimensions> ReadImageDimensions(std::string_view path, std::string_view leading);

struct EncodedPreview {
  std::string bytes;
  bool png = false;  // PNG because a pixel is not fully opaque; else JPEG
  int width = 0;
  int height = 0;
};

// The target of a preview of w x h bounded by max_side: kept when it fits,
// else the longer side becomes max_side and the other follows, rounded.
ImageDimensions PreviewTargetSize(int w, int h, int max_side);

// Decodes the whole image (kErrImageDecode on failure), scales it to
// PreviewTargetSize, applies the EXIF orientation and encodes it: PNG at
// compression 1 when any pixel is not fully opaque, else JPEG at quality
// 84, both without metadata.
Result<EncodedPreview> RenderImagePreview(std::string_view path, std::string_view leading,
                                          int max_side, int orientation);

}  // namespace zolvex::asset
