/*
 * Builds a whole archive in memory whose bytes depend on the names and contents alone, given the
 * same zlib. Entries are sorted by name, times are zero, and mode, flags and compression settings
 * follow fixed rules, so the order in which the caller lists entries has no effect. Build makes
 * one pass for local headers and data, noting CRC, compressed size and offset, and a second that
 * writes the directory from those notes.
 */
#include "base/ziparchive/reproducible.h"

#include <zlib.h>

#include <algorithm>
#include <vector>

#include "base/ziparchive/writer.h"

namespace zolvex::ziparchive {
namespace reproducible_detail {

// Part of the output's identity: another level can give other bytes for the same input.
constexpr int kLevel = 6;
constexpr uint16_t kVersionNeeded = 20;      // Deflate
constexpr uint16_t kVersionNeeded64 = 45;    // ZIP64 end records
constexpr uint16_t kVersionMadeBy = 0x0314;  // Unix, 2.0
constexpr uint16_t kFlagUtf8 = 0x0800;
constexpr uint16_t kMethodDeflate = 8;
// A regular file, read and write for its owner, in the upper 16 bits where Unix modes go.
constexpr uint32_t kExternalAttributes = 0100600u << 16;
// As a 32-bit field value this is the ZIP64 marker, so sizes and offsets must stay below it, not
// merely fit.
constexpr uint64_t kLimit = 0xFFFFFFFF;
// 0xFFFF in the count field is the marker, so 65534 entries are the most a plain end record can
// state; 65535 already need ZIP64.
constexpr size_t kMaxPlainEntries = 0xFFFE;

void Put16(std::string& out, uint16_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>(v >> 8));
}

void Put32(std::string& out, uint32_t v) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

void Put64(std::string& out, uint64_t v) {
  for (int shift = 0; shift < 64; shift += 8) out.push_back(static_cast<char>((v >> shift) & 0xFF));
}

// The flag follows from the bytes: a pure ASCII name leaves it clear, and one byte from 0x80 up
// sets it.
uint16_t Flags(std::string_view name) {
  for (unsigned char c : name) {
    if (c >= 0x80) return kFlagUtf8;
  }
  return 0;
}

// Compresses in a single call to raw Deflate, without a zlib header. The input must be below 4 GiB
// because avail_in is 32 bits wide; Build checks that first.
Result<std::string> Deflate(std::string_view bytes) {
  z_stream z{};
  if (deflateInit2(&z, kLevel, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail(Error::New("zip archive: deflate setup failed"));
  }
  std::string out;
  out.resize(deflateBound(&z, static_cast<uLong>(bytes.size())));
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
  z.avail_in = static_cast<uInt>(bytes.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  // Z_FINISH gives Z_STREAM_END only for a complete stream; any other result would leave truncated
  // data in out.
  if (rc != Z_STREAM_END) return Fail(Error::New("zip archive: deflate failed"));
  return out;
}

// What the first pass learns about an entry and the directory needs later. It points into the
// caller's span, which must outlive Build.
struct Placed {
  const FileEntry* entry;
  uint32_t crc = 0;
  uint64_t compressed = 0;
  uint64_t offset = 0;
};

// The 24 bytes that local header and directory record share, so the two cannot disagree. The local
// header is 4 + 2 + 24 = 30 bytes, the directory record 4 + 2 + 2 + 24 + 14 = 46.
void PutCommon(std::string& out, const Placed& p) {
  Put16(out, Flags(p.entry->name));
  Put16(out, kMethodDeflate);
  Put16(out, 0);  // DOS time
  Put16(out, 0);  // DOS date
  Put32(out, p.crc);
  Put32(out, static_cast<uint32_t>(p.compressed));
  Put32(out, static_cast<uint32_t>(p.entry->bytes.size()));
  Put16(out, static_cast<uint16_t>(p.entry->name.size()));
  Put16(out, 0);  // no extra field
}

Result<std::string> Build(std::span<const FileEntry> entries) {
  std::vector<const FileEntry*> order;
  order.reserve(entries.size());
  for (const FileEntry& e : entries) {
    if (!ValidEntryName(e.name) || e.name.size() >= 0xFFFF) return Fail(kErrInvalidEntryName);
    if (e.bytes.size() >= kLimit) {
      return Fail(Error::New("zip archive: an entry must stay below 4 GiB"));
    }
    order.push_back(&e);
  }
  // std::string_view compares as unsigned bytes: the byte order of names.
  std::sort(order.begin(), order.end(),
            [](const FileEntry* a, const FileEntry* b) { return a->name < b->name; });
  // Sorting has put equal names side by side, so comparing neighbours finds every duplicate.
  for (size_t i = 1; i < order.size(); ++i) {
    if (order[i - 1]->name == order[i]->name) {
      return Fail(Error::New("zip archive: an entry name is given twice"));
    }
  }

  const Error too_large = Error::New("zip archive: the archive must stay below 4 GiB");
  std::string out;
  std::vector<Placed> placed;
  placed.reserve(order.size());
  for (const FileEntry* e : order) {
    ZX_ASSIGN_OR_RETURN(std::string data, Deflate(e->bytes));
    Placed p{e};
    p.crc = static_cast<uint32_t>(
        crc32_z(0, reinterpret_cast<const Bytef*>(e->bytes.data()), e->bytes.size()));
    p.compressed = data.size();
    p.offset = out.size();
    // Checked before the header is written, since PutCommon and the directory pass narrow these
    // values to 32 bits.
    if (p.offset >= kLimit || data.size() >= kLimit) return Fail(too_large);
    Put32(out, 0x04034b50);
    Put16(out, kVersionNeeded);
    PutCommon(out, p);
    out.append(e->name);
    out.append(data);
    placed.push_back(p);
  }

  const uint64_t directory_offset = out.size();
  for (const Placed& p : placed) {
    Put32(out, 0x02014b50);
    Put16(out, kVersionMadeBy);
    Put16(out, kVersionNeeded);
    PutCommon(out, p);
    Put16(out, 0);  // comment length
    Put16(out, 0);  // disk number
    Put16(out, 0);  // internal attributes
    Put32(out, kExternalAttributes);
    Put32(out, static_cast<uint32_t>(p.offset));
    out.append(p.entry->name);
  }
  const uint64_t directory_size = out.size() - directory_offset;
  if (directory_offset >= kLimit || directory_size >= kLimit) return Fail(too_large);

  // Only the entry count can call for ZIP64 records, as sizes and offsets that would need them
  // have been refused.
  const bool zip64 = placed.size() > kMaxPlainEntries;
  if (zip64) {
    const uint64_t record_offset = out.size();
    Put32(out, 0x06064b50);
    Put64(out, 44);  // the size of the rest of this record
    Put16(out, kVersionMadeBy);
    Put16(out, kVersionNeeded64);
    Put32(out, 0);  // this disk
    Put32(out, 0);  // the directory's disk
    Put64(out, placed.size());
    Put64(out, placed.size());
    Put64(out, directory_size);
    Put64(out, directory_offset);
    Put32(out, 0x07064b50);
    Put32(out, 0);
    Put64(out, record_offset);
    Put32(out, 1);  // disks in all
  }
  // The marker sends a reader to the ZIP64 record for the count. Directory size and offset keep
  // their real values below, as both are under kLimit.
  const uint16_t count = zip64 ? 0xFFFF : static_cast<uint16_t>(placed.size());
  Put32(out, 0x06054b50);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, count);
  Put16(out, count);
  Put32(out, static_cast<uint32_t>(directory_size));
  Put32(out, static_cast<uint32_t>(directory_offset));
  Put16(out, 0);  // comment length
  return out;
}

}  // namespace reproducible_detail

Result<std::string> ReproducibleArchive(std::span<const FileEntry> entries) {
  return reproducible_detail::Build(entries);
}

}  // namespace zolvex::ziparchive
