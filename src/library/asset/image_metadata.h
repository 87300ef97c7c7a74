// Facts about a stored image that the decoders report late or not at all,
// read straight from its leading bytes: the embedded ICC colour profile
// (JPEG APP2 pieces, PNG "iCCP"), the EXIF orientation of a JPEG, whether a
// PNG, WebP or GIF is animated and whether a PNG may carry transparency;
// and the writers that put a profile into a freshly encoded JPEG or PNG.
//
// Every reader works on bytes in memory, checks each index against the
// length before reading it (lengths are widened to 64 bits, so a hostile
// length cannot wrap) and never fails: malformed data gives no profile,
// orientation 1, not animated, no alpha, or the input back unchanged.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/kernel/error.h"
#include "library/asset/body.h"

namespace zolvex::asset {

// How much of a file the readers look at.
inline constexpr size_t kPreviewMetadataHeaderLimit = 5 * 1024 * 1024;
// The largest profile read or written.
inline constexpr size_t kMaxICCProfileBytes = 4 * 1024 * 1024;
// Profile bytes in one JPEG APP2 segment when writing.
inline constexpr size_t kJPEGICCPieceBytes = 65519;

// The body's first kPreviewMetadataHeaderLimit bytes (fewer at its end).
Result<std::string> ReadPreviewMetadataHeader(Body& body);

// The profile of a JPEG or PNG header; mime_type is trimmed and lower-cased
// here. WebP and GIF profiles are not read.
std::optional<std::string> ExtractICCProfile(std::string_view mime_type, std::string_view header);
std::optional<std::string> ExtractJPEGICC(std::string_view jpeg);
std::optional<std::string> ExtractPNGICC(std::string_view png);
// The image with the profile inserted before every other segment (JPEG) or
// right after "IHDR" (PNG); the input unchanged when that cannot be done.
std::string InjectJPEGICC(std::string_view jpeg, std::string_view profile);
std::string InjectPNGICC(std::string_view png, std::string_view profile);

// EXIF orientation 1-8 of a JPEG header; 1 when none is usable.
int ExtractJPEGEXIFOrientation(std::string_view header);
// The orientation entry of a TIFF structure's first directory; 1 when none.
int ParseTIFFOrientation(std::string_view tiff);

bool IsAnimatedImage(std::string_view mime_type, std::string_view header);
bool IsAPNG(std::string_view header);
bool IsAnimatedWebP(std::string_view header);
bool IsAnimatedGIF(std::string_view header);
// A guess for images never decoded here: an alpha colour type or "tRNS".
bool PNGHeaderMayHaveAlpha(std::string_view header);

}  // namespace zolvex::asset
