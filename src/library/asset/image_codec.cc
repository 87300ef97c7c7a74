/*
 * Reads an image's size, or turns the file into a small PNG or JPEG preview, through libvips. The
 * leading bytes pick a loader, which opens the file lazily; for a preview the pixels are then
 * copied to memory, scaled, oriented, scanned for transparency and encoded, in that order. Images
 * pass between the steps as owned references, so an early return releases them. A failing libvips
 * call has its message moved at once from the library's shared buffer into the returned Error.
 */
#include "library/asset/image_codec.h"

#include <vips/vips.h>

#include <algorithm>

#include "media/mediatools/image_library.h"

namespace zolvex::asset {
namespace {

// An owned VipsImage reference.
struct ImageRef {
  VipsImage* p = nullptr;
  ImageRef() = default;
  explicit ImageRef(VipsImage* image) : p(image) {}
  // The source is emptied so that only one of the two drops the reference.
  ImageRef(ImageRef&& o) noexcept : p(o.p) { o.p = nullptr; }
  // Swapping hands the old image to the right-hand side, whose destructor releases it. This also
  // makes self-assignment harmless.
  ImageRef& operator=(ImageRef&& o) noexcept {
    std::swap(p, o.p);
    return *this;
  }
  ~ImageRef() {
    if (p) g_object_unref(p);
  }
};

Error VipsFailure(std::string_view what) {
  // libvips appends messages to one buffer for the whole process. The text is copied before
  // clearing, and without the clearing the next failure would carry this one's message too.
  std::string detail = vips_error_buffer();
  vips_error_clear();
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
  return Error::New(std::string(what) + (detail.empty() ? "" : ": " + detail));
}

enum class Format { kUnknown, kJPEG, kPNG, kGIF, kWebP, kTIFF };

Format FormatOf(std::string_view d) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(d[i]); };
  if (d.size() >= 3 && at(0) == 0xFF && at(1) == 0xD8 && at(2) == 0xFF) return Format::kJPEG;
  if (d.starts_with(std::string_view("\x89PNG\r\n\x1a\n", 8))) return Format::kPNG;
  if (d.starts_with("GIF87a") || d.starts_with("GIF89a")) return Format::kGIF;
  if (d.size() >= 12 && d.substr(0, 4) == "RIFF" && d.substr(8, 4) == "WEBP") return Format::kWebP;
  // Both marks contain a zero byte, so the length is spelled out. Without it "MM\0*" would shrink
  // to "MM" and match far too much.
  if (d.starts_with(std::string_view("II*\0", 4)) || d.starts_with(std::string_view("MM\0*", 4)))
    return Format::kTIFF;
  return Format::kUnknown;
}

// Opens the image lazily (header only) with the loader its bytes name;
// strict asks the loader to fail on truncated data once pixels are read.
Result<ImageRef> OpenImage(std::string_view path, std::string_view leading, bool strict) {
  mediatools::StartImageLibrary();
  Format format = FormatOf(leading);
  if (format == Format::kUnknown) return Fail("image format is not supported");
  // The loader wants a C string, and a string_view need not end in a zero, hence the copy.
  VipsSource* source = vips_source_new_from_file(std::string(path).c_str());
  if (!source) return Fail(VipsFailure("image could not be opened"));
  VipsImage* out = nullptr;
  // Sequential access reads rows from top to bottom only. That suits the preview because it copies
  // all pixels to memory before a step such as a rotation needs them in another order.
  VipsAccess access = VIPS_ACCESS_SEQUENTIAL;
  VipsFailOn fail_on = strict ? VIPS_FAIL_ON_TRUNCATED : VIPS_FAIL_ON_NONE;
  int rc = -1;
  switch (format) {
    case Format::kJPEG:
      rc = vips_jpegload_source(source, &out, "access", access, "fail_on", fail_on, nullptr);
      break;
    case Format::kPNG:
      rc = vips_pngload_source(source, &out, "access", access, "fail_on", fail_on, nullptr);
      break;
    case Format::kGIF:
      rc = vips_gifload_source(source, &out, "access", access, "fail_on", fail_on, nullptr);
      break;
    case Format::kWebP:
      rc = vips_webpload_source(source, &out, "access", access, "fail_on", fail_on, nullptr);
      break;
    case Format::kTIFF:
      rc = vips_tiffload_source(source, &out, "access", access, "fail_on", fail_on, nullptr);
      break;
    case Format::kUnknown:
      break;
  }
  // The opened image holds its own reference to what it still reads from, so this one is dropped
  // on success and failure alike.
  g_object_unref(source);
  if (rc != 0 || !out) return Fail(VipsFailure("image header could not be read"));
  return ImageRef(out);
}

// One libvips operation's output, or the failure with its message.
template <class Op>
Result<ImageRef> Apply(std::string_view what, Op op) {
  VipsImage* out = nullptr;
  if (op(&out) != 0 || !out) return Fail(VipsFailure(what));
  return ImageRef(out);
}

// Alpha is the last band: 3 for a four-band RGBA image, 1 for grey with alpha, and -1 when there
// is none.
int AlphaBand(VipsImage* image) {
  return vips_image_hasalpha(image) ? vips_image_get_bands(image) - 1 : -1;
}

// Whether some pixel's alpha is below full for the image's sample format.
Result<bool> HasTransparentPixel(VipsImage* image) {
  int band = AlphaBand(image);
  if (band < 0) return false;
  ZX_ASSIGN_OR_RETURN(ImageRef alpha, Apply("alpha band", [&](VipsImage** out) {
                        return vips_extract_band(image, out, band, nullptr);
                      }));
  double min = 0;
  // The image is still a lazy pipeline at this point, so the scan computes pixels and can fail for
  // reasons of the earlier steps.
  if (vips_min(alpha.p, &min, nullptr) != 0) return Fail(VipsFailure("alpha scan"));
  // Full opacity depends on the sample format. Measured against 255, a half-transparent 16-bit
  // alpha of 32768 would pass as opaque, and an opaque scRGB alpha of 1.0 as transparent.
  double full = 255;
  switch (vips_image_get_format(image)) {
    case VIPS_FORMAT_USHORT:
      full = 65535;
      break;
    case VIPS_FORMAT_FLOAT:
    case VIPS_FORMAT_DOUBLE:
      full = image->Type == VIPS_INTERPRETATION_scRGB ? 1.0 : 255;
      break;
    default:
      break;
  }
  return min < full;
}

// Takes the image over and returns it unchanged for 1 and for any value outside 2 to 8. Values 5
// to 8 swap width and height, so sizes must be read after this step.
Result<ImageRef> Orient(ImageRef in, int orientation) {
  auto rot = [](VipsImage* i, VipsAngle a) {
    return Apply("rotate", [&](VipsImage** out) { return vips_rot(i, out, a, nullptr); });
  };
  auto flip = [](VipsImage* i, VipsDirection d) {
    return Apply("flip", [&](VipsImage** out) { return vips_flip(i, out, d, nullptr); });
  };
  switch (orientation) {
    case 2:
      return flip(in.p, VIPS_DIRECTION_HORIZONTAL);
    case 3:
      return rot(in.p, VIPS_ANGLE_D180);
    case 4:
      return flip(in.p, VIPS_DIRECTION_VERTICAL);
    // The top left corner goes to the top right by the turn and back to the top left by the
    // mirror, while the top right corner ends at the bottom left.
    case 5: {  // transpose: a quarter turn, then a mirror
      ZX_ASSIGN_OR_RETURN(ImageRef r, rot(in.p, VIPS_ANGLE_D90));
      return flip(r.p, VIPS_DIRECTION_HORIZONTAL);
    }
    case 6:
      return rot(in.p, VIPS_ANGLE_D90);
    // The same turn with a vertical mirror sends the top left corner to the bottom right.
    case 7: {  // transverse
      ZX_ASSIGN_OR_RETURN(ImageRef r, rot(in.p, VIPS_ANGLE_D90));
      return flip(r.p, VIPS_DIRECTION_VERTICAL);
    }
    case 8:
      return rot(in.p, VIPS_ANGLE_D270);
    default:
      return in;
  }
}

// Rounds halves up for positive numbers, so 5 / 2 gives (5 + 1) / 2 = 3. The floor of 1 keeps a
// very thin image from losing a side.
int64_t RoundedRatio(int64_t num, int64_t den) {
  return std::max<int64_t>(1, (num + den / 2) / den);
}

}  // namespace

// The size is the stored one, before any orientation. No pixels are read, so a truncated file with
// a whole header still gives its size.
Result<ImageDimensions> ReadImageDimensions(std::string_view path, std::string_view leading) {
  ZX_ASSIGN_OR_RETURN(ImageRef image, OpenImage(path, leading, false));
  return ImageDimensions{vips_image_get_width(image.p), vips_image_get_height(image.p)};
}

ImageDimensions PreviewTargetSize(int w, int h, int s) {
  // Without a usable bound nothing is scaled, and a side of zero or less is raised to 1.
  if (w <= 0 || h <= 0 || s <= 0) return {std::max(w, 1), std::max(h, 1)};
  if (s >= std::max(w, h)) return {w, h};
  // For 4000 x 3000 and a bound of 512 the last line gives 512 x 384. For 1000 x 3 and 100 the
  // ratio rounds to 0 and is lifted to 1. The products are 64-bit since two large ints could
  // overflow.
  if (h > w) return {static_cast<int>(RoundedRatio(int64_t{s} * w, h)), s};
  return {s, static_cast<int>(RoundedRatio(int64_t{s} * h, w))};
}

Result<EncodedPreview> RenderImagePreview(std::string_view path, std::string_view leading,
                                          int max_side, int orientation) {
  auto opened = OpenImage(path, leading, true);
  // Failures up to the end of the decode carry kErrImageDecode; later ones from scaling or
  // encoding do not, so the caller can tell a damaged file from them.
  if (!opened) return Fail(Error::WithIdentity(opened.error(), kErrImageDecode));
  // The whole decode happens here, so a damaged file fails before any
  // scaling and the caller can serve the original instead. One worker
  // thread: with several, libvips sometimes drops the loader's failure on
  // a truncated file and hands back the grey-filled rest as pixels. The
  // decoders read sequentially anyway, so nothing is lost by it.
  vips_image_set_int(opened->p, VIPS_META_CONCURRENCY, 1);
  VipsImage* decoded = vips_image_copy_memory(opened->p);
  if (!decoded) return Fail(Error::WithIdentity(VipsFailure("image decode"), kErrImageDecode));
  ImageRef image(decoded);
  // The pixels are in memory now, so the lazy image and its hold on the file can go before scaling
  // starts.
  opened = ImageRef();

  int w = vips_image_get_width(image.p), h = vips_image_get_height(image.p);
  ImageDimensions target = PreviewTargetSize(w, h, max_side);
  if (target.width < w || target.height < h) {
    // Each axis has its own factor because the rounded target rarely keeps the exact ratio: 1000 x
    // 333 at 100 becomes 100 x 33, with factors 0.1 and about 0.0991.
    double hs = static_cast<double>(target.width) / w, vs = static_cast<double>(target.height) / h;
    ZX_ASSIGN_OR_RETURN(image, Apply("resize", [&](VipsImage** out) {
                          return vips_resize(image.p, out, hs, "vscale", vs, "kernel",
                                             VIPS_KERNEL_LINEAR, nullptr);
                        }));
    // Rounding inside the scaler may miss the target by a pixel.
    int rw = vips_image_get_width(image.p), rh = vips_image_get_height(image.p);
    if (rw != target.width || rh != target.height) {
      // Anchored at the top left, this cuts a surplus row or column and fills a missing one by
      // repeating the edge pixels.
      ZX_ASSIGN_OR_RETURN(image, Apply("fit", [&](VipsImage** out) {
                            return vips_gravity(image.p, out, VIPS_COMPASS_DIRECTION_NORTH_WEST,
                                                target.width, target.height, "extend",
                                                VIPS_EXTEND_COPY, nullptr);
                          }));
    }
  }
  // Turning after scaling moves fewer pixels, and the bound still holds because a quarter turn
  // only swaps the sides.
  ZX_ASSIGN_OR_RETURN(image, Orient(std::move(image), orientation));
  ZX_ASSIGN_OR_RETURN(bool transparent, HasTransparentPixel(image.p));

  EncodedPreview out;
  out.png = transparent;
  out.width = vips_image_get_width(image.p);
  out.height = vips_image_get_height(image.p);
  void* buf = nullptr;
  size_t len = 0;
  int rc;
  if (transparent) {
    rc = vips_pngsave_buffer(image.p, &buf, &len, "compression", 1, "strip", TRUE, nullptr);
  } else {
    if (int band = AlphaBand(image.p); band > 0) {
      // JPEG has no alpha, and each pixel was found opaque, so nothing visible is lost. With alpha
      // at band 3, bands 0 to 2 are kept.
      ZX_ASSIGN_OR_RETURN(image, Apply("drop alpha", [&](VipsImage** o) {
                            return vips_extract_band(image.p, o, 0, "n", band, nullptr);
                          }));
    }
    rc = vips_jpegsave_buffer(image.p, &buf, &len, "Q", 84, "strip", TRUE, nullptr);
  }
  if (rc != 0) return Fail(VipsFailure("preview encode"));
  // libvips allocated the buffer, so the bytes are copied into the string before g_free releases
  // it.
  out.bytes.assign(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

}  // namespace zolvex::asset
