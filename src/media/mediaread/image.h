// Still pictures in process, over libvips: the header read with the
// picture-size rule, conversion to PNG, a crop at full resolution and the
// 1600-pixel JPEG preview. Loaders are chosen by the file's leading bytes
// (PNG, JPEG, GIF, WebP, TIFF) with libvips' untrusted loaders blocked;
// BMP headers are read here by hand, and BMP pixels are left to ffmpeg
// (the functions below fail for them, which selects the caller's ffmpeg
// road).
//
// The size rule is applied to the header before any pixel is decoded, and
// whole decodes pass a process-wide gate of two at a time, so a burst of
// reads of large pictures cannot take the machine's memory.
//
// Safe from any thread; each call works on its own images.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "base/kernel/error.h"
#include "media/mediaread/records.h"

namespace zolvex::mediaread {

// A picture is accepted when both sides are positive and it holds at most
// 2^25 pixels.
inline constexpr int64_t kMaxPicturePixels = int64_t{1} << 25;
// The refusal of a picture outside the size rule, recognised by identity.
inline const Error kErrPictureTooLarge = Error::New("picture exceeds the pixel limit");

struct ImageHeader {
  int width = 0;
  int height = 0;
  std::string format;  // "png", "jpeg", "gif", "webp", "bmp", "tiff"
};

// The picture's header only (kErrPictureTooLarge outside the size rule).
Result<ImageHeader> ImageConfig(const std::string& path);

// The longest side of a preview, and its JPEG quality.
inline constexpr int kPreviewSide = 1600;
inline constexpr int kPreviewQuality = 78;

// Each writes `target` (created or truncated) and returns the first error.
Status ConvertImageToPNG(const std::string& source, const std::string& target);
Status CropImageToPNG(const std::string& source, const std::string& target,
                      const MediaImageCrop& crop);
Status ScaleImagePreviewJPEG(const std::string& source, const std::string& target);

// The preview size of a w x h picture: the sides scaled by
// min(1600 / w, 1600 / h) and rounded when either passes 1600, else kept.
std::pair<int, int> PreviewSize(int w, int h);

}  // namespace zolvex::mediaread
