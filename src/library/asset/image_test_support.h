// Images made at test time: hand-built PNG chunk lists for the byte-level
// readers, and real encoded files from libvips for the preview tests.
#pragma once

#include <vips/vips.h>
#include <zlib.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace zolvex::asset {

using PngChunks = std::vector<std::pair<std::string, std::string>>;

inline std::string Be32Bytes(uint32_t v) {
  return {char(v >> 24), char(v >> 16), char(v >> 8), char(v)};
}

inline std::string PngChunk(const std::string& type, const std::string& data) {
  std::string body = type + data;
  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(body.data()), body.size());
  return Be32Bytes(static_cast<uint32_t>(data.size())) + body +
         Be32Bytes(static_cast<uint32_t>(crc));
}

// A PNG of 1x1 with the colour type, extra chunks before the image data
// (before, then more) and after it. The pixel data is not valid.
inline std::string TinyPNG(int colour_type, const PngChunks& before, const PngChunks& more = {},
                           const PngChunks& after = {}, uint32_t width = 1, uint32_t height = 1) {
  std::string ihdr =
      Be32Bytes(width) + Be32Bytes(height) + char(8) + char(colour_type) + std::string(3, '\0');
  std::string out = std::string("\x89PNG\r\n\x1a\n", 8) + PngChunk("IHDR", ihdr);
  for (const auto& [t, d] : before) out += PngChunk(t, d);
  for (const auto& [t, d] : more) out += PngChunk(t, d);
  out += PngChunk("IDAT", std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8));
  for (const auto& [t, d] : after) out += PngChunk(t, d);
  out += PngChunk("IEND", "");
  return out;
}

inline bool PNGChunksHaveValidCRC(const std::string& png) {
  size_t pos = 8;
  while (pos + 12 <= png.size()) {
    uint32_t n = static_cast<uint8_t>(png[pos]) << 24 | static_cast<uint8_t>(png[pos + 1]) << 16 |
                 static_cast<uint8_t>(png[pos + 2]) << 8 | static_cast<uint8_t>(png[pos + 3]);
    if (pos + 12 + n > png.size()) return false;
    std::string body = png.substr(pos + 4, 4 + n);
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(body.data()), body.size());
    if (png.substr(pos + 8 + n, 4) != Be32Bytes(static_cast<uint32_t>(crc))) return false;
    pos += 12 + n;
  }
  return pos == png.size();
}

inline std::string Deflate(const std::string& data) {
  uLongf bound = compressBound(data.size());
  std::string out(bound, '\0');
  compress2(reinterpret_cast<Bytef*>(out.data()), &bound,
            reinterpret_cast<const Bytef*>(data.data()), data.size(), 6);
  out.resize(bound);
  return out;
}

// A w x h picture (a colour gradient) encoded as "jpg", "png" or "webp";
// with transparent, the left half has alpha 0 and the rest is opaque.
inline std::string MakeImage(int w, int h, bool transparent, const std::string& format) {
  static bool ready = [] { return VIPS_INIT("zolvex-test") == 0; }();
  (void)ready;
  int bands = transparent ? 4 : 3;
  std::vector<uint8_t> px(static_cast<size_t>(w) * h * bands);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      uint8_t* p = &px[(static_cast<size_t>(y) * w + x) * bands];
      p[0] = static_cast<uint8_t>(x * 255 / std::max(1, w - 1));
      p[1] = static_cast<uint8_t>(y * 255 / std::max(1, h - 1));
      p[2] = 128;
      if (transparent) p[3] = x < w / 2 ? 0 : 255;
    }
  VipsImage* img = vips_image_new_from_memory(px.data(), px.size(), w, h, bands, VIPS_FORMAT_UCHAR);
  void* buf = nullptr;
  size_t len = 0;
  int rc = -1;
  if (format == "jpg") rc = vips_jpegsave_buffer(img, &buf, &len, "Q", 90, nullptr);
  if (format == "png") rc = vips_pngsave_buffer(img, &buf, &len, nullptr);
  if (format == "webp") rc = vips_webpsave_buffer(img, &buf, &len, nullptr);
  g_object_unref(img);
  if (rc != 0) return {};
  std::string out(static_cast<const char*>(buf), len);
  g_free(buf);
  return out;
}

// Width and height of encoded bytes, {0, 0} when they do not load.
inline std::pair<int, int> DecodedSize(const std::string& bytes) {
  VipsImage* img = vips_image_new_from_buffer(bytes.data(), bytes.size(), "", nullptr);
  if (!img) {
    vips_error_clear();
    return {0, 0};
  }
  std::pair<int, int> out{vips_image_get_width(img), vips_image_get_height(img)};
  g_object_unref(img);
  return out;
}

}  // namespace zolvex::asset
