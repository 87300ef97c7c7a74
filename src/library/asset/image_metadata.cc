/*
 * Reads JPEG, PNG, GIF, WebP and TIFF structures straight from their bytes, without decoding
 * pixels, to find or insert ICC profiles, read the EXIF orientation and tell animated images from
 * still ones. One walker for JPEG segments and one for PNG chunks hand each piece to a callback
 * that ends the walk by returning false. The input may be just the start of a file, so positions
 * are checked against the bytes at hand, and what is not found gives a default: no profile,
 * orientation 1, not animated. Nothing is kept between calls.
 */
#include "library/asset/image_metadata.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <vector>

#include "base/kernel/text.h"

namespace zolvex::asset {
namespace {

constexpr std::string_view kPNGSignature("\x89PNG\r\n\x1a\n", 8);
// The given length takes in the closing zero byte, which is part of the marker and would be lost
// from a plain literal.
constexpr std::string_view kICCMarker("ICC_PROFILE\0", 12);
constexpr std::string_view kEXIFMarker("Exif\0\0", 6);
constexpr uint64_t kMaxJPEGICCPieces = 64;

// char may be signed, in which case 0xFF would read as -1 and break comparisons and shifts. The
// index is not checked here; callers make sure that it lies inside the data.
uint8_t ByteAt(std::string_view d, uint64_t at) { return static_cast<uint8_t>(d[at]); }

uint32_t Be16(std::string_view d, uint64_t at) { return ByteAt(d, at) << 8 | ByteAt(d, at + 1); }
// The casts come before the shifts, since a byte of 0x80 or more shifted by 24 as an int would
// reach the sign bit. The bytes 00 00 01 00 give 256.
uint32_t Be32(std::string_view d, uint64_t at) {
  return static_cast<uint32_t>(ByteAt(d, at)) << 24 |
         static_cast<uint32_t>(ByteAt(d, at + 1)) << 16 |
         static_cast<uint32_t>(ByteAt(d, at + 2)) << 8 | ByteAt(d, at + 3);
}
uint32_t Le32(std::string_view d, uint64_t at) {
  return static_cast<uint32_t>(ByteAt(d, at + 3)) << 24 |
         static_cast<uint32_t>(ByteAt(d, at + 2)) << 16 |
         static_cast<uint32_t>(ByteAt(d, at + 1)) << 8 | ByteAt(d, at);
}

void PutBe32(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v >> 24));
  out.push_back(static_cast<char>(v >> 16));
  out.push_back(static_cast<char>(v >> 8));
  out.push_back(static_cast<char>(v));
}

// WalkJPEGSegments relies on the minimum of 4 bytes: it starts at 2 and subtracts that from the
// size without a sign.
bool IsJPEG(std::string_view d) {
  return d.size() >= 4 && ByteAt(d, 0) == 0xFF && ByteAt(d, 1) == 0xD8;
}
bool IsPNG(std::string_view d) { return d.starts_with(kPNGSignature); }
bool IsWebP(std::string_view d) {
  return d.size() >= 12 && d.substr(0, 4) == "RIFF" && d.substr(8, 4) == "WEBP";
}
bool IsGIF(std::string_view d) { return d.starts_with("GIF87a") || d.starts_with("GIF89a"); }

// Parameters are not cut off. A type that has some equals none of the plain names it is compared
// with, so the signature then decides.
std::string NormalMime(std::string_view mime) { return ToLowerAscii(Trim(mime)); }

// Calls visit(marker, payload) for each segment with a length until the
// scan, the end of the image or malformed data; visit returns false to stop.
template <class Visit>
void WalkJPEGSegments(std::string_view d, Visit visit) {
  if (!IsJPEG(d)) return;
  uint64_t pos = 2;
  const uint64_t n = d.size();
  while (n - pos >= 4) {
    if (ByteAt(d, pos) != 0xFF) return;
    // A marker may be preceded by any number of 0xFF fill bytes, so m runs on to the first other
    // byte.
    uint64_t m = pos;
    while (m < n && ByteAt(d, m) == 0xFF) ++m;
    if (m >= n) return;
    uint8_t marker = ByteAt(d, m);
    // These markers stand alone. Reading a length after them would take the next marker's bytes
    // for a size.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      pos = m + 1;
      continue;
    }
    // After the start of a scan comes compressed data, which is not made of segments.
    if (marker == 0xD9 || marker == 0xDA) return;
    if (m + 2 >= n) return;
    uint64_t length = Be16(d, m + 1);
    // The length counts its own two bytes, hence the minimum of 2. With the marker at 3 and a
    // length of 16, the payload is the 14 bytes from 6 and the next segment starts at 20. This
    // check also keeps pos from passing n.
    if (length < 2 || m + 1 + length > n) return;
    if (!visit(marker, d.substr(m + 3, length - 2))) return;
    pos = m + 1 + length;
  }
}

struct PNGChunk {
  std::string_view type;
  uint64_t pos = 0;     // of the length field
  uint64_t length = 0;  // of the data
  bool fits = false;    // the whole chunk lies inside the data
};

// Calls visit(chunk) for each chunk before the first "IDAT"; visit returns
// false to stop. The walk ends when fewer than 12 bytes remain.
template <class Visit>
void WalkPNGChunks(std::string_view d, Visit visit) {
  if (!IsPNG(d)) return;
  uint64_t pos = 8;
  const uint64_t n = d.size();
  // The 12 bytes are length, type and checksum, 4 each. pos is compared first because a visitor
  // may go on after a chunk that does not fit; pos then lies past n and the subtraction would
  // wrap.
  while (pos <= n && n - pos >= 12) {
    PNGChunk c{d.substr(pos + 4, 4), pos, Be32(d, pos), false};
    if (c.type == "IDAT") return;
    // An IHDR with 13 bytes of data takes 25 in all, so from 8 the next chunk starts at 33.
    c.fits = c.length + 12 <= n - pos;
    if (!visit(c)) return;
    pos += c.length + 12;
  }
}

// Skips a run of GIF data sub-blocks; false when the data ends first.
bool SkipGIFSubBlocks(std::string_view d, uint64_t& pos) {
  // For the bytes 02 aa bb 00, pos moves on by 4 and stands just after the closing zero. A size
  // that leads past the end simply ends the loop.
  while (pos < d.size()) {
    uint64_t size = ByteAt(d, pos);
    ++pos;
    if (size == 0) return true;
    pos += size;
  }
  return false;
}

uint64_t GIFColourTableBytes(uint8_t flags) {
  // The top bit says that a table follows, and the low three bits give its size: 7 means 2^8
  // entries of 3 bytes, or 768.
  return (flags & 0x80) ? 3ull * (1ull << ((flags & 7) + 1)) : 0;
}

// The orientation entry of a TIFF structure's first directory, 0 when
// there is none.
int TIFFOrientationEntry(std::string_view t) {
  if (t.size() < 8) return 0;
  bool little;
  if (t.substr(0, 2) == "II")
    little = true;
  else if (t.substr(0, 2) == "MM")
    little = false;
  else
    return 0;
  auto u16 = [&](uint64_t at) -> uint32_t {
    return little ? (ByteAt(t, at) | ByteAt(t, at + 1) << 8) : Be16(t, at);
  };
  auto u32 = [&](uint64_t at) -> uint64_t { return little ? Le32(t, at) : Be32(t, at); };
  // 42 is the TIFF version mark, read in the byte order just chosen. Offsets count from the start
  // of this structure, not of the image file.
  if (u16(2) != 42) return 0;
  uint64_t first = u32(4);
  const uint64_t n = t.size();
  // An offset below 8 would point into the header itself. The sum is 64-bit, so a huge offset
  // fails the test instead of wrapping.
  if (first < 8 || first + 2 > n) return 0;
  uint64_t entries = u16(first);
  for (uint64_t k = 0; k < entries; ++k) {
    // Entries are 12 bytes each after the 2-byte count, so with the directory at 8 they start at
    // 10, 22 and so on. The count comes from the file, and the next check stops it from leading
    // past the data.
    uint64_t at = first + 2 + 12 * k;
    if (at + 12 > n) return 0;
    // Tag 274 is the orientation, type 3 a 16-bit number. One such value sits in the entry itself
    // at offset 8, and a value outside 1 to 8 is passed over.
    if (u16(at) == 274 && u16(at + 2) == 3 && u32(at + 4) == 1) {
      uint32_t v = u16(at + 8);
      if (v >= 1 && v <= 8) return static_cast<int>(v);
    }
  }
  return 0;
}

}  // namespace

Result<std::string> ReadPreviewMetadataHeader(Body& body) {
  std::string out;
  std::array<char, 64 * 1024> buf;
  while (out.size() < kPreviewMetadataHeaderLimit) {
    // A read may return less than asked, so the loop goes on until the limit or the end. The last
    // request is cut to what the limit leaves, and the body stays positioned after what was taken.
    size_t want = std::min(buf.size(), kPreviewMetadataHeaderLimit - out.size());
    ZX_ASSIGN_OR_RETURN(size_t got, body.Read(std::span<char>(buf.data(), want)));
    if (got == 0) break;
    out.append(buf.data(), got);
  }
  return out;
}

std::optional<std::string> ExtractICCProfile(std::string_view mime_type, std::string_view header) {
  std::string m = NormalMime(mime_type);
  // Either the declared type or the first bytes are enough. The extractor checks the signature
  // again, so a type that does not match the bytes yields no profile.
  if (m == "image/jpeg" || m == "image/jpg" ||
      (header.size() >= 2 && ByteAt(header, 0) == 0xFF && ByteAt(header, 1) == 0xD8))
    return ExtractJPEGICC(header);
  if (m == "image/png" || IsPNG(header)) return ExtractPNGICC(header);
  return std::nullopt;
}

std::optional<std::string> ExtractJPEGICC(std::string_view jpeg) {
  // Keyed by sequence number, so pieces may come in any order, and a repeated number replaces the
  // earlier piece.
  std::map<uint8_t, std::string_view> pieces;
  uint64_t count = 0;
  WalkJPEGSegments(jpeg, [&](uint8_t marker, std::string_view payload) {
    // A payload must hold more than the 12-byte marker, the sequence number and the count, so at
    // least 15 bytes.
    if (marker != 0xE2 || payload.size() + 2 <= 16 || !payload.starts_with(kICCMarker)) return true;
    uint8_t seq = ByteAt(payload, 12), n = ByteAt(payload, 13);
    if (seq >= 1 && n >= 1 && seq <= n && n <= kMaxJPEGICCPieces) {
      pieces[seq] = payload.substr(14);
      count = n;
    }
    return true;
  });
  // If one piece is missing, for instance cut off with the header, the result is no profile at all
  // and not a partial one.
  if (count == 0 || pieces.size() != count) return std::nullopt;
  std::string out;
  for (uint64_t i = 1; i <= count; ++i) {
    auto it = pieces.find(static_cast<uint8_t>(i));
    // The number of pieces can match while the numbering has a gap. Piece 3 of 3 followed by piece
    // 1 of 2 leaves two entries and a count of 2, but no piece 2.
    if (it == pieces.end()) return std::nullopt;
    if (out.size() + it->second.size() > kMaxICCProfileBytes) return std::nullopt;
    out += it->second;
  }
  if (out.empty()) return std::nullopt;
  return out;
}

std::string InjectJPEGICC(std::string_view jpeg, std::string_view profile) {
  if (profile.empty() || profile.size() > kMaxICCProfileBytes || !IsJPEG(jpeg))
    return std::string(jpeg);
  // Rounds up, so a last partial piece gets a segment of its own.
  size_t n = (profile.size() + kJPEGICCPieceBytes - 1) / kJPEGICCPieceBytes;
  std::string out;
  // Each segment adds 18 bytes: 2 of marker, 2 of length, 12 of name and 2 of numbering.
  out.reserve(jpeg.size() + profile.size() + n * 18);
  // The segments go right behind the start marker, ahead of all others.
  out.append(jpeg.substr(0, 2));
  for (size_t i = 0; i < n; ++i) {
    std::string_view piece = profile.substr(i * kJPEGICCPieceBytes, kJPEGICCPieceBytes);
    // The length field covers itself, the name and the numbering, 16 bytes, but not the two marker
    // bytes.
    size_t length = piece.size() + 16;
    out.push_back('\xFF');
    out.push_back('\xE2');
    out.push_back(static_cast<char>(length >> 8));
    out.push_back(static_cast<char>(length));
    out.append(kICCMarker);
    out.push_back(static_cast<char>(i + 1));
    out.push_back(static_cast<char>(n));
    out.append(piece);
  }
  out.append(jpeg.substr(2));
  return out;
}

std::optional<std::string> ExtractPNGICC(std::string_view png) {
  std::optional<std::string> found;
  WalkPNGChunks(png, [&](const PNGChunk& c) {
    if (!c.fits) return false;
    if (c.type != "iCCP") return true;
    std::string_view data = png.substr(c.pos + 8, c.length);
    size_t zero = data.find('\0');
    // The data is a name, a zero byte, a compression method of 0 and then the zlib stream. An
    // empty name, another method or no stream ends the search.
    if (zero == std::string_view::npos || zero == 0 || zero + 2 >= data.size() ||
        data[zero + 1] != 0)
      return false;
    std::string_view stream = data.substr(zero + 2);
    if (stream.empty()) return false;
    z_stream z{};
    if (inflateInit(&z) != Z_OK) return false;
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(stream.data()));
    z.avail_in = static_cast<uInt>(stream.size());
    // Grown as the stream produces, never past one byte over the limit,
    // whatever the stream claims.
    std::string out;
    int rc = Z_OK;
    while (rc == Z_OK && out.size() <= kMaxICCProfileBytes) {
      size_t have = out.size();
      // The buffer starts at 64 KiB and then doubles. The cap lets it reach one byte over the
      // limit, which is how a profile of exactly the limit is told from a longer one.
      size_t step =
          std::min<size_t>(std::max<size_t>(have, 64 * 1024), kMaxICCProfileBytes + 1 - have);
      if (step == 0) break;
      out.resize(have + step);
      z.next_out = reinterpret_cast<Bytef*>(out.data() + have);
      z.avail_out = static_cast<uInt>(step);
      rc = inflate(&z, Z_NO_FLUSH);
      // avail_out is the room left unused, so this cuts the string back to what was really
      // produced.
      out.resize(have + step - z.avail_out);
      if (rc == Z_BUF_ERROR && z.avail_in == 0) break;  // the stream is cut short
    }
    inflateEnd(&z);
    // Only a stream that reached its end counts, which also means that zlib found its checksum
    // right.
    if (rc == Z_STREAM_END && !out.empty() && out.size() <= kMaxICCProfileBytes)
      found = std::move(out);
    return false;
  });
  return found;
}

std::string InjectPNGICC(std::string_view png, std::string_view profile) {
  if (profile.empty() || profile.size() > kMaxICCProfileBytes || !IsPNG(png) || png.size() < 20 ||
      png.substr(12, 4) != "IHDR")
    return std::string(png);
  // 8 bytes of signature, 12 of chunk frame and the data length; for the usual 13 bytes that is
  // 33. The profile goes here because PNG wants it before the palette and the pixel data.
  uint64_t ihdr_end = 8 + 12 + static_cast<uint64_t>(Be32(png, 8));
  if (ihdr_end > png.size()) return std::string(png);
  uLongf bound = compressBound(static_cast<uLong>(profile.size()));
  std::string compressed(bound, '\0');
  // bound goes in as the room available and comes back as the size used, so the string is
  // shortened to it afterwards.
  if (compress2(reinterpret_cast<Bytef*>(compressed.data()), &bound,
                reinterpret_cast<const Bytef*>(profile.data()), static_cast<uLong>(profile.size()),
                Z_DEFAULT_COMPRESSION) != Z_OK)
    return std::string(png);
  compressed.resize(bound);
  std::string chunk = "iCCP";
  chunk.append("ICC", 3);
  chunk.push_back('\0');
  chunk.push_back('\0');
  chunk += compressed;
  // The checksum covers type and data but not the length. The chunk therefore begins with its
  // type, and those 4 bytes are taken off again for the length field.
  uLong crc =
      crc32(0L, reinterpret_cast<const Bytef*>(chunk.data()), static_cast<uInt>(chunk.size()));
  std::string out;
  out.reserve(png.size() + chunk.size() + 8);
  out.append(png.substr(0, ihdr_end));
  PutBe32(out, static_cast<uint32_t>(chunk.size() - 4));
  out += chunk;
  PutBe32(out, static_cast<uint32_t>(crc));
  out.append(png.substr(ihdr_end));
  return out;
}

int ExtractJPEGEXIFOrientation(std::string_view header) {
  int found = 1;
  WalkJPEGSegments(header, [&](uint8_t marker, std::string_view payload) {
    // The smallest useful payload is 14 bytes, the 6-byte marker and an 8-byte TIFF header.
    if (marker != 0xE1 || payload.size() + 2 < 16 || !payload.starts_with(kEXIFMarker)) return true;
    int o = TIFFOrientationEntry(payload.substr(6));
    if (o == 0) return true;  // a later APP1 segment may hold it
    found = o;
    return false;
  });
  return found;
}

int ParseTIFFOrientation(std::string_view tiff) {
  int o = TIFFOrientationEntry(tiff);
  return o == 0 ? 1 : o;
}

bool IsAnimatedImage(std::string_view mime_type, std::string_view header) {
  std::string m = NormalMime(mime_type);
  if (m == "image/png" || IsPNG(header)) return IsAPNG(header);
  if (m == "image/webp" || IsWebP(header)) return IsAnimatedWebP(header);
  if (m == "image/gif" || IsGIF(header)) return IsAnimatedGIF(header);
  return false;
}

bool IsAPNG(std::string_view header) {
  bool animated = false;
  WalkPNGChunks(header, [&](const PNGChunk& c) {
    // The type alone settles it, so even a chunk cut off by the end of the header counts. The walk
    // ends at "IDAT", and an animation control chunk has to stand before that.
    if (c.type == "acTL") {
      animated = true;
      return false;
    }
    return c.fits;
  });
  return animated;
}

bool IsAnimatedWebP(std::string_view d) {
  if (d.size() < 20 || !IsWebP(d)) return false;
  uint64_t pos = 12;
  const uint64_t n = d.size();
  while (pos <= n && n - pos >= 8) {
    std::string_view tag = d.substr(pos, 4);
    uint64_t size = Le32(d, pos + 4);
    if (tag == "ANIM") return true;
    // The first data byte of VP8X holds the flags, and 0x02 is the animation bit.
    if (tag == "VP8X" && pos + 8 < n && (ByteAt(d, pos + 8) & 0x02)) return true;
    // RIFF pads chunks to an even length, so one with 5 bytes of data takes 8 + 5 + 1 = 14.
    pos += 8 + size + (size & 1);
  }
  return false;
}

bool IsAnimatedGIF(std::string_view d) {
  if (d.size() <= 12 || !IsGIF(d)) return false;
  // The signature and screen descriptor take 13 bytes, with the flags of the global colour table
  // at 10.
  uint64_t pos = 13 + GIFColourTableBytes(ByteAt(d, 10));
  int frames = 0;
  while (pos < d.size()) {
    uint8_t b = ByteAt(d, pos);
    if (b == 0x21) {
      // Skips the introducer and the label; what follows is a run of sub-blocks for every
      // extension.
      pos += 2;
      if (!SkipGIFSubBlocks(d, pos)) return false;
    } else if (b == 0x2C) {
      // Counted before the descriptor's own bytes are checked, so a header that ends inside the
      // second frame still reports an animation.
      if (++frames >= 2) return true;
      if (pos + 9 >= d.size()) return false;
      uint8_t flags = ByteAt(d, pos + 9);
      pos += 10 + GIFColourTableBytes(flags) + 1;  // the code-size byte
      if (!SkipGIFSubBlocks(d, pos)) return false;
    } else {
      // The trailer byte or anything unknown ends the search with at most one frame seen.
      return false;
    }
  }
  return false;
}

bool PNGHeaderMayHaveAlpha(std::string_view header) {
  // 33 bytes are the signature and a whole IHDR chunk. The colour type is at 25, after the 8-byte
  // signature, 8 bytes of length and type, width, height and bit depth.
  if (!IsPNG(header) || header.size() < 33) return false;
  if (header.substr(12, 4) == "IHDR") {
    uint8_t colour = ByteAt(header, 25);
    // Types 4 and 6 are grey and RGB with an alpha channel. For the others a tRNS chunk can still
    // make pixels transparent. Either way the answer is only that alpha may occur, as no pixel is
    // looked at.
    if (colour == 4 || colour == 6) return true;
  }
  bool trns = false;
  WalkPNGChunks(header, [&](const PNGChunk& c) {
    if (c.type == "tRNS") {
      trns = true;
      return false;
    }
    return true;
  });
  return trns;
}

}  // namespace zolvex::asset
