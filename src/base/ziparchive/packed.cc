#include "base/ziparchive/packed.h"

#include <zlib.h>

#include <bit>
#include <cstring>
#include <vector>

#include "base/ziparchive/writer.h"

namespace zolvex::ziparchive {
namespace {

// What Writer's libarchive puts around every Deflate entry: version 2.0 to
// extract, a data descriptor after the data (flag 3), UTF-8 marked (flag
// 11) for names beyond ASCII, the DOS date of 1980-01-01 00:00, and the
// same two extra fields in the local and the central header: an extended
// time stamp of 0 and the Unix owner 0:0.
constexpr uint16_t kVersionNeeded = 20;
constexpr uint16_t kVersionMadeBy = 0x0314;  // Unix, 2.0
constexpr uint16_t kFlagDescriptor = 0x0008;
constexpr uint16_t kFlagUtf8 = 0x0800;
constexpr uint16_t kMethodDeflate = 8;
constexpr uint16_t kDosDate = 0x0021;
constexpr uint32_t kExternalAttributes = 0100644u << 16;
constexpr std::string_view kExtra(
    "UT\x05\x00\x01\x00\x00\x00\x00"
    "ux\x0b\x00\x01\x04\x00\x00\x00\x00\x04\x00\x00\x00\x00",
    24);
constexpr int64_t kLocalHeader = 30;
constexpr int64_t kDescriptor = 16;
constexpr int64_t kCentralHeader = 46;
constexpr int64_t kEnd = 22;
// Sizes and offsets at this value or above would need ZIP64 records.
constexpr int64_t kLimit = 0xFFFFFFFF;

void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

void Put32(std::string& out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

uint16_t Flags(std::string_view name) {
  for (unsigned char ch : name) {
    if (ch >= 0x80) return kFlagDescriptor | kFlagUtf8;
  }
  return kFlagDescriptor;
}

int64_t LocalBytes(const PackedEntry& e) {
  return kLocalHeader + static_cast<int64_t>(e.name.size() + kExtra.size() + e.data.size()) +
         kDescriptor;
}

int64_t CentralBytes(const PackedEntry& e) {
  return kCentralHeader + static_cast<int64_t>(e.name.size() + kExtra.size());
}

}  // namespace

Result<PackedEntry> PackEntry(std::string_view name, std::string_view bytes) {
  if (!ValidEntryName(name) || name.size() >= 0xFFFF) return Fail(kErrInvalidEntryName);
  if (static_cast<int64_t>(bytes.size()) >= kLimit)
    return Fail(Error::New("zip archive: a packed entry must stay below 4 GiB"));
  PackedEntry e;
  e.name = std::string(name);
  e.size = static_cast<int64_t>(bytes.size());
  e.crc32 =
      static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return Fail(Error::New("zip archive: deflate setup failed"));
  // One call with all the input and room for the worst case: the stream
  // is the one the archive writer makes of the same bytes fed in parts.
  size_t bound = deflateBound(&z, static_cast<uLong>(bytes.size()));
  int rc = Z_STREAM_ERROR;
  e.data.resize_and_overwrite(bound, [&](char* out, size_t room) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(out);
    z.avail_out = static_cast<uInt>(room);
    rc = deflate(&z, Z_FINISH);
    return static_cast<size_t>(z.total_out);
  });
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return Fail(Error::New("zip archive: deflate failed"));
  if (static_cast<int64_t>(e.data.size()) >= kLimit)
    return Fail(Error::New("zip archive: a packed entry must stay below 4 GiB"));
  return e;
}

Result<DeflateBlocks> FindDeflateBlocks(const PackedEntry& entry) {
  DeflateBlocks blocks;
  const auto* data = reinterpret_cast<const Bytef*>(entry.data.data());
  const uint64_t size = entry.data.size();
  auto stored_at = [&](uint64_t bit) {
    // The header's type bits follow its final-block bit, lowest bit first.
    uint64_t at = bit + 1;
    unsigned type = 0;
    for (int i = 0; i < 2; ++i, ++at) {
      if (at / 8 < size) type |= ((data[at / 8] >> (at % 8)) & 1u) << i;
    }
    return type == 0;
  };
  z_stream z{};
  if (inflateInit2(&z, -15) != Z_OK) return Fail(Error::New("zip archive: inflate setup failed"));
  z.next_in = const_cast<Bytef*>(data);
  z.avail_in = static_cast<uInt>(size);
  std::vector<Bytef> sink(64 * 1024);
  uint64_t out = 0;
  for (;;) {
    z.next_out = sink.data();
    z.avail_out = static_cast<uInt>(sink.size());
    // Z_BLOCK returns at every block boundary as well as when the output
    // is full.
    int rc = inflate(&z, Z_BLOCK);
    out += sink.size() - z.avail_out;
    const uint64_t consumed = size - z.avail_in;
    if (rc == Z_STREAM_END) {
      // Known from the return after the final block; the end of the stream
      // itself is rounded up to its byte.
      if (blocks.end_bit == 0) blocks.end_bit = consumed * 8;
      break;
    }
    if (rc != Z_OK) {
      inflateEnd(&z);
      return Fail(Error::New("zip archive: the packed entry is not a whole Deflate stream"));
    }
    if ((z.data_type & 128) && (z.data_type & 64)) {
      // Just past the final block's end code.
      blocks.end_bit = consumed * 8 - static_cast<uint64_t>(z.data_type & 7);
    } else if (z.data_type & 128) {
      // At the boundary before another block.
      uint64_t bit = consumed * 8 - static_cast<uint64_t>(z.data_type & 7);
      if (blocks.starts.empty() || blocks.starts.back().bit != bit) {
        blocks.starts.push_back({bit, out});
        if (stored_at(bit)) blocks.movable_from = blocks.starts.size();
      }
    }
  }
  inflateEnd(&z);
  if (out != static_cast<uint64_t>(entry.size))
    return Fail(Error::New("zip archive: the packed entry is not a whole Deflate stream"));
  return blocks;
}

Result<PackedEntry> PackTail(const PackedEntry& whole, const DeflateBlocks& blocks,
                             std::string_view bytes, size_t from) {
  if (static_cast<int64_t>(bytes.size()) != whole.size || from > bytes.size())
    return Fail(Error::New("zip archive: a tail beyond the entry's bytes"));
  std::string_view tail = bytes.substr(from);
  constexpr uint64_t kWindow = 32 * 1024;
  const DeflateBlocks::Start* splice = nullptr;
  for (size_t i = blocks.movable_from; i < blocks.starts.size(); ++i) {
    if (blocks.starts[i].offset >= from + kWindow) {
      splice = &blocks.starts[i];
      break;
    }
  }
  if (splice == nullptr) return PackEntry(whole.name, tail);

  PackedEntry e;
  e.name = whole.name;
  e.size = static_cast<int64_t>(tail.size());
  e.crc32 =
      static_cast<uint32_t>(crc32_z(0, reinterpret_cast<const Bytef*>(tail.data()), tail.size()));
  // The head up to the reused block, ended on a byte boundary without
  // ending the stream.
  std::string_view head = tail.substr(0, splice->offset - from);
  z_stream z{};
  if (deflateInit2(&z, 6, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    return Fail(Error::New("zip archive: deflate setup failed"));
  const uint64_t moved_bits = blocks.end_bit - splice->bit;
  const size_t moved = static_cast<size_t>((moved_bits + 7) / 8);
  const size_t bound = deflateBound(&z, static_cast<uLong>(head.size())) + 16;
  int rc = Z_STREAM_ERROR;
  const auto* data = reinterpret_cast<const unsigned char*>(whole.data.data());
  const size_t size = whole.data.size();
  e.data.resize_and_overwrite(bound + moved, [&](char* out, size_t) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(head.data()));
    z.avail_in = static_cast<uInt>(head.size());
    z.next_out = reinterpret_cast<Bytef*>(out);
    z.avail_out = static_cast<uInt>(bound);
    rc = deflate(&z, Z_SYNC_FLUSH);
    if (rc != Z_OK || z.avail_in != 0 || z.avail_out == 0) {
      rc = Z_STREAM_ERROR;
      return size_t{0};
    }
    size_t n = static_cast<size_t>(z.total_out);
    // The reused blocks, moved from their bit in `whole` to the start of
    // a byte; Huffman-coded blocks do not depend on where they begin.
    const unsigned char* from_byte = data + splice->bit / 8;
    const unsigned shift = static_cast<unsigned>(splice->bit % 8);
    char* to = out + n;
    if (shift == 0) {
      std::memcpy(to, from_byte, moved);
      return n + moved;
    }
    // Eight bytes at a time where the word's first byte is its lowest
    // (while a whole word and the byte after it are there), then byte by
    // byte.
    size_t k = 0;
    const size_t available = size - static_cast<size_t>(from_byte - data);
    for (; std::endian::native == std::endian::little && k + 9 <= available && k + 8 <= moved;
         k += 8) {
      uint64_t word;
      std::memcpy(&word, from_byte + k, 8);
      uint64_t shifted =
          (word >> shift) | (static_cast<uint64_t>(from_byte[k + 8]) << (64 - shift));
      std::memcpy(to + k, &shifted, 8);
    }
    for (; k < moved; ++k) {
      unsigned lo = from_byte[k] >> shift;
      unsigned hi = k + 1 < available ? from_byte[k + 1] << (8 - shift) : 0;
      to[k] = static_cast<char>((lo | hi) & 0xFF);
    }
    return n + moved;
  });
  deflateEnd(&z);
  if (rc != Z_OK) return Fail(Error::New("zip archive: deflate failed"));
  if (static_cast<int64_t>(e.data.size()) >= kLimit)
    return Fail(Error::New("zip archive: a packed entry must stay below 4 GiB"));
  return e;
}

int64_t PackedArchiveSize(std::span<const PackedEntry* const> entries) {
  int64_t total = kEnd;
  for (const PackedEntry* e : entries) total += LocalBytes(*e) + CentralBytes(*e);
  return total;
}

Result<std::string> WritePacked(std::span<const PackedEntry* const> entries) {
  int64_t total = PackedArchiveSize(entries);
  if (entries.size() >= 0xFFFF || total >= kLimit)
    return Fail(Error::New("zip archive: a packed archive must stay below 4 GiB"));
  std::string out;
  out.reserve(static_cast<size_t>(total));
  std::vector<uint32_t> offsets;
  offsets.reserve(entries.size());
  for (const PackedEntry* e : entries) {
    offsets.push_back(static_cast<uint32_t>(out.size()));
    Put32(out, 0x04034b50);
    Put16(out, kVersionNeeded);
    Put16(out, Flags(e->name));
    Put16(out, kMethodDeflate);
    Put16(out, 0);  // time
    Put16(out, kDosDate);
    Put32(out, 0);  // CRC and compressed size follow the data
    Put32(out, 0);
    Put32(out, static_cast<uint32_t>(e->size));
    Put16(out, static_cast<uint16_t>(e->name.size()));
    Put16(out, static_cast<uint16_t>(kExtra.size()));
    out += e->name;
    out += kExtra;
    out += e->data;
    Put32(out, 0x08074b50);
    Put32(out, e->crc32);
    Put32(out, static_cast<uint32_t>(e->data.size()));
    Put32(out, static_cast<uint32_t>(e->size));
  }
  uint32_t central = static_cast<uint32_t>(out.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const PackedEntry* e = entries[i];
    Put32(out, 0x02014b50);
    Put16(out, kVersionMadeBy);
    Put16(out, kVersionNeeded);
    Put16(out, Flags(e->name));
    Put16(out, kMethodDeflate);
    Put16(out, 0);
    Put16(out, kDosDate);
    Put32(out, e->crc32);
    Put32(out, static_cast<uint32_t>(e->data.size()));
    Put32(out, static_cast<uint32_t>(e->size));
    Put16(out, static_cast<uint16_t>(e->name.size()));
    Put16(out, static_cast<uint16_t>(kExtra.size()));
    Put16(out, 0);  // comment
    Put16(out, 0);  // disk
    Put16(out, 0);  // internal attributes
    Put32(out, kExternalAttributes);
    Put32(out, offsets[i]);
    out += e->name;
    out += kExtra;
  }
  uint32_t central_size = static_cast<uint32_t>(out.size()) - central;
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, static_cast<uint16_t>(entries.size()));
  Put16(out, static_cast<uint16_t>(entries.size()));
  Put32(out, central_size);
  Put32(out, central);
  Put16(out, 0);
  return out;
}

}  // namespace zolvex::ziparchive
