/*
 * Runs an image edit on one painted region in two gated phases around a provider call. The first
 * phase hydrates source and mask, decodes them, tints the region and encodes the marked picture as
 * the reference. After the provider answers, the second phase decodes the kept inputs again and
 * blends each returned image into the source. A second entry path does the same blend for a stored
 * result, and a flag in the result map keeps a picture from being blended twice. Every decode ends
 * in the same 8-bit RGBA layout, so the pixel loops share one index for source, mask and result.
 */
#include "providers/generation/image/local_mask.h"

#include <vips/vips.h>

#include <boost/json.hpp>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "base/kernel/json.h"
#include "base/kernel/text.h"
#include "media/mediatools/image_library.h"
#include "providers/failure/errors.h"
#include "providers/generation/helpers.h"
#include "providers/generation/media.h"
#include "providers/generation/mode.h"
#include "providers/generation/references/hydration.h"
#include "providers/generation/runtime.h"
#include "providers/generation/transport/http.h"
#include "store/model/task_records.h"

namespace zolvex::generation {
namespace {

namespace json = boost::json;

constexpr char kTooManyPixels[] = "局部重绘图片像素数量超出处理范围";
constexpr char kNeedsSourceAndMask[] = "局部融合需要一张原图和一张蒙版";
constexpr char kSizeMismatch[] = "局部重绘蒙版尺寸必须与原图一致";

struct LocalMaskDetail {};

// Joins the prefix and the cause's text into one message and hands the cause on with it, so the
// new error carries more than its words.
Error MaskPrefixed(std::string prefix, const Error& cause) {
  return Error::WithDetail(LocalMaskDetail{}, prefix + cause.Text(), Error::TextMode::kMessage,
                           &cause);
}

// One repaint decodes and composites at a time in the whole process.
class RepaintGate {
 public:
  Status Acquire(const Context& ctx) {
    // The wait ends on a free gate, a stop request or the deadline. The predicate decides the
    // outcome, so a gate that is free is taken even when a stop was already requested; callers
    // still check the context in their own loops.
    std::unique_lock lock(mu_);
    auto free = [this] { return !busy_; };
    bool got;
    if (auto deadline = ctx.Deadline()) {
      got = cv_.wait_until(lock, ctx.StopToken(), *deadline, free);
    } else {
      got = cv_.wait(lock, ctx.StopToken(), free);
    }
    if (!got) {
      // The context's own error comes first, which reports a cancellation as such. The fallback
      // covers a wait that timed out while the context does not yet report an error.
      ZX_RETURN_IF_ERROR(ctx.Err());
      return Fail(kErrDeadlineExceeded);
    }
    busy_ = true;
    return Ok();
  }
  // Call once for each successful Acquire. The flag is cleared under the mutex so a waiter cannot
  // miss the change between testing it and going to sleep.
  void Release() {
    {
      std::lock_guard lock(mu_);
      busy_ = false;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool busy_ = false;
};

RepaintGate& RepaintGateInstance() {
  static RepaintGate gate;
  return gate;
}

// Owns one turn at the gate and gives it back on destruction. It is not re-entrant: taking a
// second hold while the first is alive on the same path would wait for itself until the context
// ends.
class GateHold {
 public:
  static Result<GateHold> Take(const Context& ctx) {
    ZX_RETURN_IF_ERROR(RepaintGateInstance().Acquire(ctx));
    return GateHold();
  }
  // The moved-from object must not release, or the gate would open while the new owner is still
  // working.
  GateHold(GateHold&& other) noexcept : held_(std::exchange(other.held_, false)) {}
  GateHold& operator=(GateHold&&) = delete;
  ~GateHold() {
    if (held_) RepaintGateInstance().Release();
  }

 private:
  GateHold() = default;
  bool held_ = true;
};

// Owns one GObject reference to an image, or null. Assigning a new image drops the old reference,
// which lets a chain of steps reuse one variable; libvips operations keep their own references to
// their inputs.
struct VipsRef {
  VipsImage* p = nullptr;
  VipsRef() = default;
  explicit VipsRef(VipsImage* image) : p(image) {}
  VipsRef(VipsRef&& o) noexcept : p(std::exchange(o.p, nullptr)) {}
  VipsRef& operator=(VipsRef&& o) noexcept {
    if (this != &o) {
      if (p) g_object_unref(p);
      p = std::exchange(o.p, nullptr);
    }
    return *this;
  }
  ~VipsRef() {
    if (p) g_object_unref(p);
  }
};

// The libvips error buffer collects text until it is cleared, so without the clear a later failure
// would repeat this message.
Error VipsError(std::string_view what) {
  std::string detail = Trim(vips_error_buffer());
  vips_error_clear();
  return Error::New(std::string(what) + (detail.empty() ? "" : ": " + detail));
}

// Runs one libvips operation whose output goes through the pointer given to fn. A nonzero return
// or a null output becomes an error labelled with the step's name.
template <class Fn>
Result<VipsRef> VipsStep(std::string_view what, Fn fn) {
  VipsImage* out = nullptr;
  if (fn(&out) != 0 || out == nullptr) return Fail(VipsError(what));
  return VipsRef(out);
}

// Zero and negative sizes fail too, so they are reported with the same message as an oversized
// image. Sides come from 32-bit values, so the 64-bit product cannot overflow: 8000 x 5000 is
// exactly 40,000,000 and passes, 8000 x 5001 does not.
bool PixelCountFits(int64_t w, int64_t h) { return w > 0 && h > 0 && w * h <= kLocalMaskMaxPixels; }

// Reads through unsigned char so bytes above 127 are not sign-extended. The caller must have
// checked that four bytes exist at the position.
uint32_t Le32(std::string_view d, size_t at) {
  auto u = reinterpret_cast<const unsigned char*>(d.data() + at);
  return uint32_t(u[0]) | (uint32_t(u[1]) << 8) | (uint32_t(u[2]) << 16) | (uint32_t(u[3]) << 24);
}

// Uncompressed 24- and 32-bit BMP, which libvips reads only through
// ImageMagick.
Result<RgbaImage> DecodeBmp(std::string_view d) {
  // A 14-byte file header and a 40-byte info header make 54 bytes, which covers every fixed offset
  // read below.
  if (d.size() < 54) return Fail("BMP 文件头无效");
  const uint64_t offset = Le32(d, 10);
  const int32_t w = static_cast<int32_t>(Le32(d, 18));
  const int32_t raw_h = static_cast<int32_t>(Le32(d, 22));
  const uint16_t bpp = static_cast<uint16_t>(uint8_t(d[28]) | (uint8_t(d[29]) << 8));
  const uint32_t compression = Le32(d, 30);
  // The smallest 32-bit value has no positive 32-bit counterpart, so it is refused before the
  // height is negated and later narrowed to int.
  if (raw_h == INT32_MIN) return Fail("BMP 文件头无效");
  const int64_t h = raw_h < 0 ? -int64_t{raw_h} : raw_h;
  if (!PixelCountFits(w, h)) return Fail(kTooManyPixels);
  if ((bpp != 24 && bpp != 32) || compression != 0) return Fail("不支持的 BMP 编码");
  // BMP rows are padded to a multiple of 4 bytes. Five pixels at 24 bits are 120 bits: (120 + 31)
  // / 32 = 4 words, so 16 bytes for 15 bytes of colour.
  const uint64_t stride = ((uint64_t(w) * bpp + 31) / 32) * 4;
  // The offset is compared first, because the unsigned subtraction would otherwise wrap round and
  // let a short file through.
  if (offset > d.size() || stride * uint64_t(h) > d.size() - offset) return Fail("BMP 数据不完整");
  RgbaImage out{w, static_cast<int>(h), std::vector<uint8_t>(size_t(w) * size_t(h) * 4)};
  const size_t step = bpp / 8;
  for (int64_t y = 0; y < h; ++y) {
    // A positive height means rows are stored bottom-up, a negative one top-down. With three
    // bottom-up rows, output row 0 reads stored row 2.
    const int64_t src_row = raw_h < 0 ? y : h - 1 - y;
    const char* row = d.data() + offset + stride * uint64_t(src_row);
    uint8_t* dst = out.pixels.data() + size_t(y) * size_t(w) * 4;
    for (int32_t x = 0; x < w; ++x) {
      const char* px = row + size_t(x) * step;
      dst[x * 4 + 0] = uint8_t(px[2]);
      dst[x * 4 + 1] = uint8_t(px[1]);
      dst[x * 4 + 2] = uint8_t(px[0]);
      // The fourth byte of a 32-bit pixel is ignored and the output is opaque. A mask supplied as
      // BMP therefore has nothing painted, and MarkLocalMaskRegion refuses it.
      dst[x * 4 + 3] = 255;
    }
  }
  return out;
}

// Brings an image to sRGB, exactly four bands and 8 bits, then copies it out of libvips. Colour
// conversion comes before the alpha step, so the appended 255 lands after the colour bands as an
// opaque alpha.
Result<RgbaImage> ToRgba(VipsRef image) {
  ZX_ASSIGN_OR_RETURN(image, VipsStep("colour", [&](VipsImage** o) {
                        return vips_colourspace(image.p, o, VIPS_INTERPRETATION_sRGB, nullptr);
                      }));
  if (!vips_image_hasalpha(image.p)) {
    ZX_ASSIGN_OR_RETURN(image, VipsStep("alpha", [&](VipsImage** o) {
                          return vips_bandjoin_const1(image.p, o, 255, nullptr);
                        }));
  }
  if (vips_image_get_bands(image.p) > 4) {
    ZX_ASSIGN_OR_RETURN(image, VipsStep("bands", [&](VipsImage** o) {
                          return vips_extract_band(image.p, o, 0, "n", 4, nullptr);
                        }));
  }
  ZX_ASSIGN_OR_RETURN(image, VipsStep("cast", [&](VipsImage** o) {
                        return vips_cast(image.p, o, VIPS_FORMAT_UCHAR, nullptr);
                      }));
  size_t size = 0;
  void* mem = vips_image_write_to_memory(image.p, &size);
  if (!mem) return Fail(VipsError("image decode"));
  RgbaImage out{vips_image_get_width(image.p), vips_image_get_height(image.p), {}};
  // The pixel loops index four bytes per pixel without further checks, so a buffer of another size
  // is refused here. The memory belongs to GLib and is freed on both paths.
  if (size != size_t(out.width) * size_t(out.height) * 4) {
    g_free(mem);
    return Fail("image decode: unexpected layout");
  }
  out.pixels.assign(static_cast<uint8_t*>(mem), static_cast<uint8_t*>(mem) + size);
  g_free(mem);
  return out;
}

// BMP is recognised by its first two bytes and takes the local decoder; other formats go through
// libvips. The bytes must stay alive through the call, since the image opened from them reads from
// that buffer until it has been copied to memory.
Result<RgbaImage> DecodeImage(std::string_view bytes) {
  if (bytes.starts_with("BM")) return DecodeBmp(bytes);
  mediatools::StartImageLibrary();
  // The header alone: nothing is decoded until the size is known to fit.
  VipsRef image(vips_image_new_from_buffer(bytes.data(), bytes.size(), "", "fail_on",
                                           VIPS_FAIL_ON_ERROR, nullptr));
  if (!image.p) return Fail(VipsError("image header"));
  if (!PixelCountFits(vips_image_get_width(image.p), vips_image_get_height(image.p))) {
    return Fail(kTooManyPixels);
  }
  // Decode forced here, so a damaged file fails now.
  VipsImage* decoded = vips_image_copy_memory(image.p);
  if (!decoded) return Fail(VipsError("image decode"));
  image = VipsRef(decoded);
  // Rotation follows the size check safely because it can swap the sides but not change their
  // product. The sizes compared in LoadPair are thus the upright ones.
  ZX_ASSIGN_OR_RETURN(image, VipsStep("orientation", [&](VipsImage** o) {
                        return vips_autorot(image.p, o, nullptr);
                      }));
  return ToRgba(std::move(image));
}

// Wraps the pixels without copying, so the RgbaImage must outlive the returned image and
// everything computed from it. The result may hold null, which callers test.
VipsRef FromRgba(const RgbaImage& image) {
  return VipsRef(vips_image_new_from_memory(image.pixels.data(), image.pixels.size(), image.width,
                                            image.height, 4, VIPS_FORMAT_UCHAR));
}

// Quality applies to JPEG alone. The encoded buffer is allocated by libvips, so it is copied into
// a string and then freed with g_free.
Result<std::string> SaveBuffer(VipsImage* image, bool png, int quality) {
  void* buf = nullptr;
  size_t len = 0;
  int rc = png ? vips_pngsave_buffer(image, &buf, &len, "strip", TRUE, nullptr)
               : vips_jpegsave_buffer(image, &buf, &len, "Q", quality, "strip", TRUE, nullptr);
  if (rc != 0 || !buf) return Fail(VipsError(png ? "png encode" : "jpeg encode"));
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

Result<std::string> EncodePNG(const RgbaImage& image) {
  mediatools::StartImageLibrary();
  VipsRef mem = FromRgba(image);
  if (!mem.p) return Fail(VipsError("png encode"));
  return SaveBuffer(mem.p, true, 0);
}

// Does not start the image library itself; its caller, LocalMaskReferenceBytes, encodes a PNG
// first, which does. Alpha is discarded, so the caller also makes sure beforehand that the picture
// is fully opaque.
Result<std::string> EncodeJPEG(const RgbaImage& image, int quality) {
  VipsRef mem = FromRgba(image);
  if (!mem.p) return Fail(VipsError("jpeg encode"));
  ZX_ASSIGN_OR_RETURN(VipsRef rgb, VipsStep("drop alpha", [&](VipsImage** o) {
                        return vips_extract_band(mem.p, o, 0, "n", 3, nullptr);
                      }));
  return SaveBuffer(rgb.p, false, quality);
}

// The whole image scaled to exactly w x h with the cubic (Catmull-Rom)
// kernel.
Result<RgbaImage> ScaleTo(const RgbaImage& in, int w, int h) {
  if (in.width == w && in.height == h) return in;
  mediatools::StartImageLibrary();
  VipsRef image = FromRgba(in);
  if (!image.p) return Fail(VipsError("resize"));
  // Each axis has its own factor, so a result with other proportions is stretched, not cropped:
  // 1024 x 1024 brought to 1536 x 1024 uses 1.5 and 1.0.
  const double hs = double(w) / in.width, vs = double(h) / in.height;
  ZX_ASSIGN_OR_RETURN(image, VipsStep("resize", [&](VipsImage** o) {
                        return vips_resize(image.p, o, hs, "vscale", vs, "kernel",
                                           VIPS_KERNEL_CUBIC, nullptr);
                      }));
  // The blend indexes the scaled pixels with the source's index, so the size must match exactly.
  // Pixels stay anchored at the top left and a missing last row or column repeats the edge.
  if (vips_image_get_width(image.p) != w || vips_image_get_height(image.p) != h) {
    // Rounding inside the scaler may miss the size by a pixel.
    ZX_ASSIGN_OR_RETURN(image, VipsStep("fit", [&](VipsImage** o) {
                          return vips_gravity(image.p, o, VIPS_COMPASS_DIRECTION_NORTH_WEST, w, h,
                                              "extend", VIPS_EXTEND_COPY, nullptr);
                        }));
  }
  return ToRgba(std::move(image));
}

// Multiplying by 257 maps 255 to exactly 65535 and 0 to 0, which the equality tests in the pixel
// loops depend on; 128 becomes 32896.
uint32_t MaskAlpha(const RgbaImage& mask, size_t pixel) {
  return uint32_t(mask.pixels[pixel * 4 + 3]) * 257;
}

// Hydration with the all-false policy only inlines; no link (and so no
// expiry) is ever made from this clock.
const Clock& HydrationClock() {
  static const SystemClock clock;
  return clock;
}

std::string RuntimeUser(const Context& ctx) {
  auto [runtime, present] = RuntimeFromContext(ctx);
  return runtime.call.user_id;
}

bool RepaintCancelled(const Context& ctx, const Error& err) {
  // The Status from ctx.Err() tests true while the context is live, so the negation means it has
  // ended. The error itself is tested too, as it may report a cancellation on its own.
  return !ctx.Err() || err.Is(kErrCanceled) || err.Is(kErrDeadlineExceeded);
}

// Leaves a cancellation or timeout unwrapped so that it is not reported as a fault in the request;
// other errors are wrapped as preparation errors.
Error AsPreparation(const Context& ctx, Error err) {
  if (RepaintCancelled(ctx, err)) return err;
  return failure::NewRequestPreparationError(std::move(err));
}

Result<JsonMap> ParseRepaintResult(std::string_view text) {
  boost::system::error_code ec;
  json::value v = json::parse(text, ec);
  if (ec || !v.is_object()) return Fail("任务结果格式无效");
  return JsonMap(std::move(v.as_object()));
}

// As returned by LoadPair, both images have the same width and height.
struct SourceAndMask {
  RgbaImage source;
  RgbaImage mask;
};

// Decodes source and mask and checks that their sizes agree. MarkLocalMaskRegion and
// CompositeLocalMaskResult index the mask by source position without testing this again. With wrap
// set, a read error says which of the two images failed; the size error is the same either way.
Result<SourceAndMask> LoadPair(const Context& ctx, const Config* config, const Media& source,
                               const Media& mask, bool wrap) {
  SourceAndMask out;
  auto s = LocalMaskImage(ctx, config, source);
  if (!s) return Fail(wrap ? MaskPrefixed("读取局部重绘原图失败：", s.error()) : s.error());
  auto m = LocalMaskImage(ctx, config, mask);
  if (!m) return Fail(wrap ? MaskPrefixed("读取局部重绘蒙版失败：", m.error()) : m.error());
  if (s->width != m->width || s->height != m->height) return Fail(kSizeMismatch);
  out.source = std::move(*s);
  out.mask = std::move(*m);
  return out;
}

}  // namespace

bool IsLocalMaskRequest(const Input& input) {
  return ParseGenerationMode(input.mode) == GenerationMode::kImage &&
         Trim(MetadataString(input.metadata, "maskEditMode")) == "local-composite";
}

// Input that does not parse counts as not requested, so the completion path returns its result
// unchanged instead of failing.
bool LocalMaskCompositeRequested(std::string_view input_json) {
  auto input = ParseInput(input_json);
  return input && IsLocalMaskRequest(*input);
}

// Works on its own copy of the medium, because hydration writes into it. An inline data URL in
// either field is decoded directly; anything else is downloaded, with the provider's settings when
// a base URL is configured.
Result<RgbaImage> LocalMaskImage(const Context& ctx, const Config* config, Media media) {
  ZX_RETURN_IF_ERROR(ctx.Err());
  ZX_RETURN_IF_ERROR(HydrateOne(ctx, HydrationClock(), RuntimeUser(ctx), &media, {}));
  std::string bytes;
  if (Trim(media.data_url).starts_with("data:") || Trim(media.url).starts_with("data:")) {
    ZX_ASSIGN_OR_RETURN(InlineMedia inline_media, MediaBytes(media));
    bytes = std::move(inline_media.bytes);
  } else {
    std::string link(Trim(media.url));
    // CompositeLocalMaskResult puts a result's link into data_url even when it is an ordinary
    // address, so that field is the fallback for the download.
    if (link.empty()) link = std::string(Trim(media.data_url));
    const Context download = WithRequestKind(ctx, "download");
    auto reply = config != nullptr && !Trim(config->base_url).empty()
                     ? GetProviderExternalBinary(download, link, *config)
                     : GetExternalBinary(download, link);
    if (!reply) return Fail(reply.error());
    bytes = std::move(reply->body);
  }
  return DecodeImage(bytes);
}

// Mixes red into each pixel whose mask alpha is below 65535, at most half-and-half, and leaves the
// source's own alpha alone. The mask must have the source's size.
Result<RgbaImage> MarkLocalMaskRegion(const Context& ctx, const RgbaImage& source,
                                      const RgbaImage& mask) {
  RgbaImage out = source;
  bool marked = false;
  for (int y = 0; y < source.height; ++y) {
    ZX_RETURN_IF_ERROR(ctx.Err());
    for (int x = 0; x < source.width; ++x) {
      const size_t i = size_t(y) * size_t(source.width) + size_t(x);
      const uint32_t a = MaskAlpha(mask, i);
      if (a == 65535) continue;
      marked = true;
      uint8_t* px = &out.pixels[i * 4];
      // Fully painted pixels take a plain average with red: a channel value of 100 becomes (100 +
      // 255) / 2 = 177 in red and 50 in green and blue.
      if (a == 0) {
        px[0] = uint8_t((uint32_t(px[0]) + 255) / 2);
        px[1] = uint8_t(px[1] / 2);
        px[2] = uint8_t(px[2] / 2);
      } else {
        // The tint weight is half of what the mask gives away. For mask alpha 128, a is 32896 and
        // w is 16319, so a value of 100 becomes 139 in red and 75 in green and blue. Adding 32767
        // rounds to the nearest value, and the sums fit in 32 bits.
        const uint32_t w = (65535 - a) / 2;
        px[0] = uint8_t((uint32_t(px[0]) * (65535 - w) + w * 255 + 32767) / 65535);
        px[1] = uint8_t((uint32_t(px[1]) * (65535 - w) + 32767) / 65535);
        px[2] = uint8_t((uint32_t(px[2]) * (65535 - w) + 32767) / 65535);
      }
    }
  }
  if (!marked) return Fail("请先涂抹需要重绘的区域");
  return out;
}

// Prefers PNG and turns to JPEG when the PNG is over the limit and the picture is opaque. The size
// limit is a goal, not a guarantee: an oversized PNG is returned when it has transparency or when
// neither JPEG qualifies.
Result<EncodedReference> LocalMaskReferenceBytes(const RgbaImage& marked, int64_t max_image_bytes) {
  // The smaller of the two limits wins: a capability of 1 MiB gives 1 MiB, while 10 MiB, zero or a
  // negative value gives 4 MiB.
  const int64_t limit = max_image_bytes >= 1 && max_image_bytes < kLocalMaskReferenceMaxBytes
                            ? max_image_bytes
                            : kLocalMaskReferenceMaxBytes;
  ZX_ASSIGN_OR_RETURN(std::string png, EncodePNG(marked));
  EncodedReference out{png, "image/png", "selected-region.png"};
  if (static_cast<int64_t>(png.size()) <= limit) return out;
  for (size_t i = 3; i < marked.pixels.size(); i += 4) {
    if (marked.pixels[i] < 255) return out;  // transparency is never lost
  }
  // The first JPEG must be smaller than the PNG and within the capability's limit, if there is
  // one; the built-in 4 MiB is not applied to it. A failed encode just moves on to the next
  // choice.
  auto q92 = EncodeJPEG(marked, 92);
  if (q92 && q92->size() < png.size() &&
      (max_image_bytes <= 0 || static_cast<int64_t>(q92->size()) <= max_image_bytes)) {
    return EncodedReference{std::move(*q92), "image/jpeg", "selected-region.jpg"};
  }
  auto q82 = EncodeJPEG(marked, 82);
  // The last attempt has to beat the PNG's size and nothing else, so callers may receive more
  // bytes than the capability allows.
  if (q82 && q82->size() < png.size()) {
    return EncodedReference{std::move(*q82), "image/jpeg", "selected-region.jpg"};
  }
  return out;
}

Result<std::string> LocalMaskPNG(const RgbaImage& image) {
  ZX_ASSIGN_OR_RETURN(std::string png, EncodePNG(image));
  return DataURL("image/png", png);
}

// Accepts a null pointer, which is what a missing member gives, and treats it like an empty list.
// Non-string members count as absent, and dataUrl wins over url. One entry without a link or a
// storage key fails the whole list, so no image is silently dropped.
Result<std::vector<LocalMaskResultImage>> LocalMaskResultImages(const json::value* images) {
  if (images == nullptr || !images->is_array() || images->as_array().empty()) {
    return Fail("局部重绘任务没有返回图片");
  }
  std::vector<LocalMaskResultImage> out;
  for (const json::value& item : images->as_array()) {
    LocalMaskResultImage image;
    if (const json::object* obj = item.if_object()) {
      auto text = [&](std::string_view key) {
        const json::value* v = obj->if_contains(key);
        return v && v->is_string() ? Trim(std::string_view(v->as_string())) : std::string();
      };
      image.link = text("dataUrl");
      if (image.link.empty()) image.link = text("url");
      image.storage_key = text("storageKey");
    }
    if (image.link.empty() && image.storage_key.empty()) {
      return Fail("局部重绘结果缺少图片地址");
    }
    out.push_back(std::move(image));
  }
  return out;
}

// Expects the caller to hold the gate, since it decodes and allocates full canvases. The map is
// taken by value and altered after all images have succeeded, so an error never yields a
// half-composited result.
Result<JsonMap> CompositeLocalMaskResult(const Context& ctx, const Config& config,
                                         const RgbaImage& source, const RgbaImage& mask,
                                         JsonMap result) {
  json::object& map = result.Mutable();
  ZX_ASSIGN_OR_RETURN(auto images, LocalMaskResultImages(map.if_contains("images")));
  json::array composited;
  for (const LocalMaskResultImage& image : images) {
    Media medium;
    medium.data_url = image.link;
    medium.storage_key = image.storage_key;
    auto loaded = LocalMaskImage(ctx, &config, medium);
    if (!loaded) return Fail(MaskPrefixed("读取局部重绘结果失败：", loaded.error()));
    ZX_ASSIGN_OR_RETURN(RgbaImage scaled, ScaleTo(*loaded, source.width, source.height));
    // Frees the decoded canvas before the output is allocated. At the pixel cap one canvas takes
    // 160 MB, and the scaled copy is all that is needed from here.
    loaded = RgbaImage{};
    RgbaImage out = source;
    for (int y = 0; y < source.height; ++y) {
      ZX_RETURN_IF_ERROR(ctx.Err());
      for (int x = 0; x < source.width; ++x) {
        const size_t i = size_t(y) * size_t(source.width) + size_t(x);
        const uint64_t a = MaskAlpha(mask, i);
        // The output began as a copy of the source, so skipping these pixels keeps them bit for
        // bit.
        if (a == 65535) continue;
        for (int c = 0; c < 4; ++c) {
          const size_t k = i * 4 + size_t(c);
          // A weighted mean over all four channels, alpha included. With mask alpha 128, source
          // 200 and result 100 it is (32896 * 200 + 32639 * 100 + 32767) / 65535 = 150.
          out.pixels[k] =
              uint8_t((a * source.pixels[k] + (65535 - a) * scaled.pixels[k] + 32767) / 65535);
        }
      }
    }
    ZX_ASSIGN_OR_RETURN(std::string data_url, LocalMaskPNG(out));
    composited.push_back(json::object{{"dataUrl", data_url}, {"mimeType", "image/png"}});
  }
  map["images"] = std::move(composited);
  // FinalizeLocalMaskMap looks for this flag and leaves the result alone, so the blend is not
  // applied a second time.
  map["localMaskComposited"] = true;
  // Neither member goes through the blend; the images array is what carries the composited
  // pictures.
  map.erase("outputs");
  map.erase("imageLayers");
  return result;
}

Result<JsonMap> LocalMaskRepaint::RunLocalMask(const Context& ctx, const ImageRunner& configured,
                                               Input& input) const {
  // The input is copied by this call, so the caller's request keeps its mask, prompt and
  // references.
  return RunLocalMaskImageTask(ctx, configured, input);
}

Result<JsonMap> RunLocalMaskImageTask(const Context& ctx, const ImageRunner& runner, Input input) {
  if (!input.mask || input.reference_images.size() != 1) {
    return Fail(failure::NewRequestPreparationError(Error::New(kNeedsSourceAndMask)));
  }
  const std::string owner = RuntimeUser(ctx);
  Media source = input.reference_images[0];
  Media mask = *input.mask;
  EncodedReference encoded;
  int width = 0, height = 0;
  {
    // The hold lives in this block so the gate is free during the provider call. Extending it
    // would block other repaints for that long and make the second Take below wait for its own
    // turn.
    ZX_ASSIGN_OR_RETURN(GateHold hold, GateHold::Take(ctx));
    // Keep the encoded forms, so the composite after the provider call
    // decodes without reading the resources again.
    Status s = HydrateOne(ctx, HydrationClock(), owner, &source, {});
    if (!s) return Fail(AsPreparation(ctx, MaskPrefixed("读取局部重绘原图失败：", s.error())));
    s = HydrateOne(ctx, HydrationClock(), owner, &mask, {});
    if (!s) return Fail(AsPreparation(ctx, MaskPrefixed("读取局部重绘蒙版失败：", s.error())));
    auto pair = LoadPair(ctx, &input.config, source, mask, true);
    if (!pair) return Fail(AsPreparation(ctx, pair.error()));
    auto marked = MarkLocalMaskRegion(ctx, pair->source, pair->mask);
    if (!marked) return Fail(AsPreparation(ctx, marked.error()));
    width = marked->width;
    height = marked->height;
    const int64_t cap =
        input.image_capability ? input.image_capability->references.max_image_bytes : 0;
    auto bytes = LocalMaskReferenceBytes(*marked, cap);
    if (!bytes) return Fail(AsPreparation(ctx, bytes.error()));
    encoded = std::move(*bytes);
  }

  Media reference;
  reference.name = encoded.file_name;
  reference.mime_type = encoded.mime_type;
  reference.bytes = static_cast<int64_t>(encoded.bytes.size());
  reference.width = width;
  reference.height = height;
  reference.data_url = DataURL(encoded.mime_type, encoded.bytes);

  // The provider request is a separate copy without the mask and the mode marker, so
  // IsLocalMaskRequest no longer matches it and it runs as an ordinary one-reference image
  // request. The original input still supplies the prompt and configuration.
  Input request = input;
  request.mask.reset();
  if (request.metadata) request.metadata.Mutable().erase("maskEditMode");
  // An upload is considered for a fresh provider request, not for a resumed one. It also needs a
  // policy that demands a URL and a storage with a byte upload port that is enabled; otherwise the
  // inline data URL stays in place.
  if (ResumedProviderRequestID(ctx).empty() && input.config.credential_ref != "zolvex") {
    const MediaHydrationPolicy policy =
        MediaPolicyForKind(ctx, "image", MediaHydrationPolicyFor(ctx, request), request);
    auto [runtime, present] = RuntimeFromContext(ctx);
    if (policy.require_url && !policy.keep_storage_key && !policy.direct_link_only &&
        runtime.reference_storage) {
      auto enabled = runtime.reference_storage->Enabled();
      if (!enabled) {
        return Fail(failure::NewRequestPreparationError(
            failure::NewReferenceStoragePreparationError(enabled.error())));
      }
      const BytesUploadPort* bytes_port = runtime.reference_storage->BytesUpload();
      if (*enabled && bytes_port) {
        auto link = bytes_port->UploadBytes(ctx, encoded.bytes);
        if (!link) {
          return Fail(failure::NewRequestPreparationError(
              failure::NewReferenceStoragePreparationError(link.error())));
        }
        // The link replaces the inline data, so the reference carries one form of the picture and
        // not both.
        reference.url = std::move(*link);
        reference.data_url.clear();
      }
    }
  }
  // The reference now has what it needs, so the encoded copy is released before the long provider
  // call.
  encoded = EncodedReference{};
  request.reference_images = {std::move(reference)};
  request.prompt = std::string(kLocalMaskInstruction) + input.prompt;
  ZX_ASSIGN_OR_RETURN(JsonMap result, runner.RunImage(ctx, request));

  // Declared before the images, so it is destroyed after them: the canvases are gone by the time
  // the next repaint may start.
  ZX_ASSIGN_OR_RETURN(GateHold hold, GateHold::Take(ctx));
  ZX_ASSIGN_OR_RETURN(SourceAndMask pair, LoadPair(ctx, &input.config, source, mask, true));
  return CompositeLocalMaskResult(ctx, input.config, pair.source, pair.mask, std::move(result));
}

Result<FinalizedLocalMask> FinalizeLocalMaskMap(const Context& ctx, std::string_view input_json,
                                                std::string_view result_json) {
  // Reports done as false, not an error, both for other kinds of request and for a result that
  // already carries the composited flag.
  if (!LocalMaskCompositeRequested(input_json)) return FinalizedLocalMask{};
  ZX_ASSIGN_OR_RETURN(Input input, ParseInput(input_json));
  ZX_ASSIGN_OR_RETURN(JsonMap result, ParseRepaintResult(result_json));
  if (const json::value* done = result.get()->if_contains("localMaskComposited");
      done && done->is_bool() && done->as_bool()) {
    return FinalizedLocalMask{};
  }
  if (!input.mask || input.reference_images.size() != 1) return Fail(kNeedsSourceAndMask);
  auto [runtime, present] = RuntimeFromContext(ctx);
  if (runtime.config &&
      (!Trim(input.config.channel_id).empty() || !Trim(input.config.credential_ref).empty())) {
    // A failed lookup is not fatal; the configuration stored with the input is then used as it
    // stands.
    if (auto resolved = runtime.config->Resolve(input.config)) input.config = std::move(*resolved);
  }
  ZX_ASSIGN_OR_RETURN(GateHold hold, GateHold::Take(ctx));
  ZX_ASSIGN_OR_RETURN(SourceAndMask pair,
                      LoadPair(ctx, &input.config, input.reference_images[0], *input.mask, false));
  ZX_ASSIGN_OR_RETURN(JsonMap composited, CompositeLocalMaskResult(ctx, input.config, pair.source,
                                                                   pair.mask, std::move(result)));
  return FinalizedLocalMask{std::move(composited), true};
}

Result<std::string> PrepareLocalMaskTaskCompletion(std::string_view result_json,
                                                   const LocalMaskCompletionSteps& steps,
                                                   const model::Task& task) {
  // This test reads the stored input before it is decrypted, so the mode and the mask marker must
  // be readable in that form. Tasks that do not match never need the completion hooks.
  if (task.type != "zadavu_image" || !LocalMaskCompositeRequested(task.input_json)) {
    return std::string(result_json);
  }
  if (!steps.decrypt_input || !steps.bind_runtime) {
    return Fail("局部重绘完成步骤未接入");
  }
  ZX_ASSIGN_OR_RETURN(std::string input_json, steps.decrypt_input(task));
  CallMeta call;
  call.user_id = task.user_id;
  call.task_id = task.id;
  call.project_id = task.project_id;
  // The deadline ends with this call on every path.
  const Context ctx =
      steps.bind_runtime(Context::Background().WithTimeout(kLocalMaskCompletionTimeout), call);
  ZX_ASSIGN_OR_RETURN(FinalizedLocalMask finalized,
                      FinalizeLocalMaskMap(ctx, input_json, result_json));
  // Returns the original text, not a reserialised map, so an untouched result stays byte for byte
  // the same.
  if (!finalized.done) return std::string(result_json);
  JsonMap result = std::move(finalized.result);
  // Runs after the blend, so what it receives is the composited data URLs, and the map it returns
  // is the one written out. Without this hook the images stay inline in the JSON.
  if (steps.persist_media) {
    ZX_ASSIGN_OR_RETURN(result, steps.persist_media(ctx, task, std::move(result)));
  }
  return WriteJson(json::value(*result.get()));
}

}  // namespace zolvex::generation
