/*
 * Turns a picture file into a checked header, a PNG, a cropped PNG or a small JPEG through
 * libvips. The leading 64 bytes name the format, the format picks the loader, and the lazily
 * opened picture gives its sides for the size rule. ImageConfig ends there, while the writers go
 * on to copy the pixels into memory under the decode gate. Crop and preview then chain further
 * libvips steps, and the save call at the end pulls the pixels through them.
 */
#include "media/mediaread/image.h"

#include <fcntl.h>
#include <unistd.h>
#include <vips/vips.h>

#include <algorithm>
#include <cmath>
#include <semaphore>
#include <tuple>

#include "media/mediatools/image_library.h"

namespace zolvex::mediaread {
namespace {

// Whole decodes running at once in this process.
std::counting_semaphore<2> decode_gate(2);

// Holds one of the two decode slots for its lifetime, so an early return still gives it back; a
// copy would release a slot it never acquired. Do not take a second ticket while holding one: two
// threads doing so would wait on each other for good.
struct DecodeTicket {
  DecodeTicket() { decode_gate.acquire(); }
  ~DecodeTicket() { decode_gate.release(); }
  DecodeTicket(const DecodeTicket&) = delete;
  DecodeTicket& operator=(const DecodeTicket&) = delete;
};

// An owned VipsImage reference.
struct Picture {
  VipsImage* p = nullptr;
  Picture() = default;
  explicit Picture(VipsImage* image) : p(image) {}
  Picture(Picture&& o) noexcept : p(o.p) { o.p = nullptr; }
  // The swap hands the old image to `o`, whose destructor releases it. A chain that replaces an
  // image by a step run on it may drop the input this way, since a libvips output holds its own
  // references to what it reads from.
  Picture& operator=(Picture&& o) noexcept {
    std::swap(p, o.p);
    return *this;
  }
  ~Picture() {
    if (p) g_object_unref(p);
  }
};

// libvips appends messages to its buffer until it is cleared, so the text is copied out and
// cleared here; otherwise the next failure would carry this one's message too.
Error LibraryFailure(std::string_view what) {
  std::string detail = vips_error_buffer();
  vips_error_clear();
  while (!detail.empty() && (detail.back() == '\n' || detail.back() == ' ')) detail.pop_back();
  return Error::New(std::string(what) + (detail.empty() ? "" : ": " + detail));
}

template <class Op>
Result<Picture> Step(std::string_view what, Op op) {
  VipsImage* out = nullptr;
  if (op(&out) != 0 || !out) return Fail(LibraryFailure(what));
  return Picture(out);
}

// Up to n leading bytes of the file.
Result<std::string> Leading(const std::string& path, size_t n) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::Errno("picture could not be opened"));
  std::string head(n, '\0');
  size_t got = 0;
  // read may return fewer bytes than asked or be interrupted, hence the loop. A file shorter than
  // n ends it early and the result shrinks to what was read, so users must check the size before
  // indexing.
  while (got < n) {
    ssize_t r = ::read(fd, head.data() + got, n - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  head.resize(got);
  return head;
}

std::string FormatOf(std::string_view d) {
  auto at = [&](size_t i) { return static_cast<unsigned char>(d[i]); };
  if (d.size() >= 3 && at(0) == 0xFF && at(1) == 0xD8 && at(2) == 0xFF) return "jpeg";
  if (d.starts_with(std::string_view("\x89PNG", 4))) return "png";
  if (d.starts_with("GIF8")) return "gif";
  if (d.size() >= 12 && d.substr(0, 4) == "RIFF" && d.substr(8, 4) == "WEBP") return "webp";
  // The explicit length keeps the zero byte inside the TIFF marks; taken as plain literals they
  // would end at it, and "MM" alone would match.
  if (d.starts_with(std::string_view("II*\0", 4)) || d.starts_with(std::string_view("MM\0*", 4)))
    return "tiff";
  if (d.starts_with("BM")) return "bmp";
  return "";
}

uint32_t Le32(std::string_view d, size_t at) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; --i) v = v << 8 | static_cast<unsigned char>(d[at + i]);
  return v;
}

// The BMP info header's size; the core header (12 bytes) holds 16-bit
// sides, the later ones signed 32-bit sides (a negative height is a
// top-down picture).
Result<std::pair<int64_t, int64_t>> BmpSides(std::string_view d) {
  if (d.size() < 26) return Fail("bmp header is truncated");
  uint32_t header = Le32(d, 14);
  if (header == 12) {
    // One read covers both core sides: bytes 28 00 1E 00 give 0x001E0028, width 40 in the low half
    // and height 30 in the high half.
    return std::pair<int64_t, int64_t>{Le32(d, 18) & 0xFFFF, (Le32(d, 18) >> 16) & 0xFFFF};
  }
  if (header < 40) return Fail("bmp header is not supported");
  int64_t w = static_cast<int32_t>(Le32(d, 18));
  int64_t h = static_cast<int32_t>(Le32(d, 22));
  return std::pair<int64_t, int64_t>{w, h < 0 ? -h : h};
}

// The picture opened lazily with the loader its bytes name.
Result<Picture> OpenPicture(const std::string& path, std::string_view format, bool strict) {
  mediatools::StartImageLibrary();
  VipsSource* source = vips_source_new_from_file(path.c_str());
  if (!source) return Fail(LibraryFailure("picture could not be opened"));
  VipsImage* out = nullptr;
  // Sequential access promises a single pass from top to bottom, so a crop has to wait for the
  // copy that DecodePicture makes in memory.
  const VipsAccess access = VIPS_ACCESS_SEQUENTIAL;
  // A strict open makes a truncated file fail when decoded; the header read is lenient since it
  // needs no pixel data.
  const VipsFailOn fail_on = strict ? VIPS_FAIL_ON_TRUNCATED : VIPS_FAIL_ON_NONE;
  int rc = -1;
  if (format == "jpeg") {
    rc = vips_jpegload_source(source, &out, "access", access, "fail_on", fail_on, nullptr);
  } else if (format == "png") {
    rc = vips_pngload_source(source, &out, "access", access, "fail_on", fail_on, nullptr);
  } else if (format == "gif") {
    rc = vips_gifload_source(source, &out, "access", access, "fail_on", fail_on, nullptr);
  } else if (format == "webp") {
    rc = vips_webpload_source(source, &out, "access", access, "fail_on", fail_on, nullptr);
  } else if (format == "tiff") {
    rc = vips_tiffload_source(source, &out, "access", access, "fail_on", fail_on, nullptr);
  }
  g_object_unref(source);
  if (rc != 0 || !out) {
    if (format.empty() || format == "bmp") return Fail("picture format has no loader here");
    return Fail(LibraryFailure("picture header could not be read"));
  }
  return Picture(out);
}

// Bounding each side first keeps the product within 2^50, far from int64 overflow, and lets
// callers narrow the sides to int. 8192 x 4096 is exactly 2^25 and passes; one more row does not.
Status CheckSides(int64_t w, int64_t h) {
  if (w <= 0 || h <= 0 || w > kMaxPicturePixels || h > kMaxPicturePixels ||
      w * h > kMaxPicturePixels)
    return Fail(kErrPictureTooLarge);
  return Ok();
}

// The whole picture decoded into memory, after the header passed the size
// rule; through the decode gate.
Result<Picture> DecodePicture(const std::string& path) {
  ZX_ASSIGN_OR_RETURN(std::string head, Leading(path, 64));
  const std::string format = FormatOf(head);
  ZX_ASSIGN_OR_RETURN(Picture lazy, OpenPicture(path, format, true));
  ZX_RETURN_IF_ERROR(CheckSides(vips_image_get_width(lazy.p), vips_image_get_height(lazy.p)));
  // Taken after the size check, so a refused picture never waits for a slot. It covers the copy
  // alone; later steps on the decoded picture run outside the gate.
  DecodeTicket ticket;
  VipsImage* decoded = vips_image_copy_memory(lazy.p);
  if (!decoded) return Fail(LibraryFailure("picture could not be decoded"));
  return Picture(decoded);
}

// 8-bit sRGB with an alpha band, samples unchanged where they already are.
Result<Picture> AsRGBA8(Picture image) {
  if (vips_image_get_interpretation(image.p) != VIPS_INTERPRETATION_sRGB ||
      vips_image_get_format(image.p) != VIPS_FORMAT_UCHAR) {
    ZX_ASSIGN_OR_RETURN(image, Step("colour", [&](VipsImage** out) {
                          return vips_colourspace(image.p, out, VIPS_INTERPRETATION_sRGB, nullptr);
                        }));
    if (vips_image_get_format(image.p) != VIPS_FORMAT_UCHAR) {
      ZX_ASSIGN_OR_RETURN(image, Step("depth", [&](VipsImage** out) {
                            return vips_cast_uchar(image.p, out, nullptr);
                          }));
    }
  }
  // 255 makes the added alpha opaque; a picture that already has four bands keeps its own.
  if (vips_image_get_bands(image.p) == 3) {
    ZX_ASSIGN_OR_RETURN(image, Step("alpha", [&](VipsImage** out) {
                          return vips_bandjoin_const1(image.p, out, 255, nullptr);
                        }));
  }
  return image;
}

Status SavePNG(VipsImage* image, const std::string& target) {
  if (vips_pngsave(image, target.c_str(), nullptr) != 0)
    return Fail(LibraryFailure("png could not be written"));
  return Ok();
}

}  // namespace

Result<ImageHeader> ImageConfig(const std::string& path) {
  ZX_ASSIGN_OR_RETURN(std::string head, Leading(path, 64));
  ImageHeader out;
  out.format = FormatOf(head);
  if (out.format.empty()) return Fail("picture format is not supported");
  int64_t w = 0, h = 0;
  if (out.format == "bmp") {
    ZX_ASSIGN_OR_RETURN(auto sides, BmpSides(head));
    std::tie(w, h) = sides;
  } else {
    ZX_ASSIGN_OR_RETURN(Picture lazy, OpenPicture(path, out.format, false));
    w = vips_image_get_width(lazy.p);
    h = vips_image_get_height(lazy.p);
  }
  ZX_RETURN_IF_ERROR(CheckSides(w, h));
  out.width = static_cast<int>(w);
  out.height = static_cast<int>(h);
  return out;
}

Status ConvertImageToPNG(const std::string& source, const std::string& target) {
  ZX_ASSIGN_OR_RETURN(Picture image, DecodePicture(source));
  return SavePNG(image.p, target);
}

Status CropImageToPNG(const std::string& source, const std::string& target,
                      const MediaImageCrop& crop) {
  if (!crop.Valid()) return Fail("crop is outside the picture");
  ZX_ASSIGN_OR_RETURN(Picture image, DecodePicture(source));
  const int64_t wp = vips_image_get_width(image.p), hp = vips_image_get_height(image.p);
  // The region grows outward to whole pixels, so no partly covered pixel is lost. With x 0.1 and
  // width 0.25 on 101 pixels, 10.1 becomes 10 and 35.35 becomes 36, a crop 26 wide.
  const int64_t x0 = static_cast<int64_t>(std::floor(crop.x * wp));
  const int64_t y0 = static_cast<int64_t>(std::floor(crop.y * hp));
  const int64_t x1 = static_cast<int64_t>(std::ceil((crop.x + crop.width) * wp));
  const int64_t y1 = static_cast<int64_t>(std::ceil((crop.y + crop.height) * hp));
  // One pixel is kept even when a tiny width vanishes in the sum x + width. The end is not
  // clamped, so a region rounding past an edge is refused below rather than shifted.
  const int64_t cw = std::max<int64_t>(1, x1 - x0), ch = std::max<int64_t>(1, y1 - y0);
  if (x0 + cw > wp || y0 + ch > hp) return Fail("crop is outside the picture");
  ZX_ASSIGN_OR_RETURN(image, Step("crop", [&](VipsImage** out) {
                        return vips_extract_area(image.p, out, static_cast<int>(x0),
                                                 static_cast<int>(y0), static_cast<int>(cw),
                                                 static_cast<int>(ch), nullptr);
                      }));
  ZX_ASSIGN_OR_RETURN(image, AsRGBA8(std::move(image)));
  return SavePNG(image.p, target);
}

std::pair<int, int> PreviewSize(int w, int h) {
  if (w <= kPreviewSide && h <= kPreviewSide) return {w, h};
  const double scale =
      std::min(static_cast<double>(kPreviewSide) / w, static_cast<double>(kPreviewSide) / h);
  // The minimum of 1 keeps very flat pictures alive: 32000 x 8 scales by 0.05 to a height of 0.4,
  // which rounds to 0.
  auto side = [&](int v) { return std::max(1, static_cast<int>(std::round(v * scale))); };
  return {side(w), side(h)};
}

Status ScaleImagePreviewJPEG(const std::string& source, const std::string& target) {
  ZX_ASSIGN_OR_RETURN(Picture image, DecodePicture(source));
  ZX_ASSIGN_OR_RETURN(image, AsRGBA8(std::move(image)));
  const int w = vips_image_get_width(image.p), h = vips_image_get_height(image.p);
  const auto [tw, th] = PreviewSize(w, h);
  if (tw != w || th != h) {
    // Each axis gets its own factor because rounding the sides changes the ratio a little: 3000 x
    // 2000 aims at 1600 x 1067, so about 0.5333 across and 0.5335 down.
    const double hs = static_cast<double>(tw) / w, vs = static_cast<double>(th) / h;
    ZX_ASSIGN_OR_RETURN(image, Step("resize", [&](VipsImage** out) {
                          return vips_resize(image.p, out, hs, "vscale", vs, "kernel",
                                             VIPS_KERNEL_LINEAR, nullptr);
                        }));
    // The scaler's rounding may miss the size by a pixel.
    if (vips_image_get_width(image.p) != tw || vips_image_get_height(image.p) != th) {
      ZX_ASSIGN_OR_RETURN(image, Step("fit", [&](VipsImage** out) {
                            return vips_gravity(image.p, out, VIPS_COMPASS_DIRECTION_NORTH_WEST, tw,
                                                th, "extend", VIPS_EXTEND_COPY, nullptr);
                          }));
    }
  }
  // JPEG has no alpha: the colour samples are kept over black.
  ZX_ASSIGN_OR_RETURN(
      image, Step("flatten", [&](VipsImage** out) { return vips_flatten(image.p, out, nullptr); }));
  // libvips evaluates lazily: the resize and flatten work happens during this save, and a failure
  // in them can surface here.
  if (vips_jpegsave(image.p, target.c_str(), "Q", kPreviewQuality, "strip", TRUE, nullptr) != 0)
    return Fail(LibraryFailure("jpeg could not be written"));
  return Ok();
}

}  // namespace zolvex::mediaread
