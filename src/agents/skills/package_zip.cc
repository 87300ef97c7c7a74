// The stored ZIP form of a skill package. Written here rather than through
// a general archive writer so that every header value is ours and fixed:
// one map, one set of bytes, whatever machine stores it.
#include <zlib.h>

#include <cstring>

#include "agents/skills/package.h"

namespace zolvex::skills {

namespace {

constexpr uint32_t kLocalHeader = 0x04034b50;
constexpr uint32_t kCentralHeader = 0x02014b50;
constexpr uint32_t kDataDescriptor = 0x08074b50;
constexpr uint32_t kEndRecord = 0x06054b50;
constexpr uint16_t kVersion20 = 20;
constexpr uint16_t kMadeByUnix20 = (3 << 8) | 20;
constexpr uint16_t kFlagDescriptor = 0x0008;
constexpr uint16_t kFlagUtf8 = 0x0800;
constexpr uint16_t kDosTime = 0;                        // 00:00:00
constexpr uint16_t kDosDate = (0 << 9) | (1 << 5) | 1;  // 1980-01-01
constexpr uint32_t kUnixTime = 315532800;               // the same instant
constexpr uint32_t kRegular0600 = 0100600;

void Put16(std::string& out, uint32_t v) {
  out.push_back(static_cast<char>(v & 0xFF));
  out.push_back(static_cast<char>((v >> 8) & 0xFF));
}
void Put32(std::string& out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

// The extended-timestamp field carrying the modification time.
std::string TimeExtra() {
  std::string e;
  Put16(e, 0x5455);
  Put16(e, 5);
  e.push_back(1);
  Put32(e, kUnixTime);
  return e;
}

bool NeedsUtf8Flag(std::string_view name) {
  for (unsigned char c : name) {
    if (c >= 0x80) return true;
  }
  return false;
}

// Entries from this size on are looked at before they are compressed.
constexpr size_t kSampledEntryBytes = size_t{1} << 20;
constexpr size_t kSampleBytes = 64 * 1024;
constexpr int kSamples = 4;

// Whether a large entry gains nothing from compression: every one of a few
// samples spread over it comes out of the compressor at 99 % or more of its
// size (already compressed media, archives, random data). Such an entry is
// written in deflate's stored blocks, which costs a copy instead of the
// compressor's search over every byte (about 10 MB/s on such data) and
// gives the same size. The verdict depends on the bytes alone, so one file
// map still always yields one set of bytes.
bool Incompressible(std::string_view bytes) {
  if (bytes.size() < kSampledEntryBytes) return false;
  std::string out;
  for (int i = 0; i < kSamples; ++i) {
    const size_t at = (bytes.size() - kSampleBytes) / (kSamples - 1) * static_cast<size_t>(i);
    const std::string_view sample = bytes.substr(at, kSampleBytes);
    z_stream z{};
    if (deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return false;
    }
    out.resize(deflateBound(&z, sample.size()));
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(sample.data()));
    z.avail_in = static_cast<uInt>(sample.size());
    z.next_out = reinterpret_cast<Bytef*>(out.data());
    z.avail_out = static_cast<uInt>(out.size());
    const int rc = deflate(&z, Z_FINISH);
    const uLong packed = z.total_out;
    deflateEnd(&z);
    if (rc != Z_STREAM_END || packed * 100 < sample.size() * 99) return false;
  }
  return true;
}

// Appends the raw deflate stream of `bytes` to `out`, written in place
// (an entry of tens of MiB is neither zero-filled first nor copied after);
// the stream's length.
Result<size_t> AppendDeflated(std::string& out, std::string_view bytes) {
  z_stream z{};
  const int level = Incompressible(bytes) ? Z_NO_COMPRESSION : Z_DEFAULT_COMPRESSION;
  if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
    return Fail(Error::New("start deflate"));
  }
  const size_t at = out.size();
  const size_t bound = deflateBound(&z, bytes.size());
  int rc = Z_STREAM_ERROR;
  out.resize_and_overwrite(at + bound, [&](char* data, size_t) {
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(bytes.data()));
    z.avail_in = static_cast<uInt>(bytes.size());
    z.next_out = reinterpret_cast<Bytef*>(data + at);
    z.avail_out = static_cast<uInt>(bound);
    rc = deflate(&z, Z_FINISH);
    return at + (rc == Z_STREAM_END ? static_cast<size_t>(z.total_out) : 0);
  });
  const size_t packed = z.total_out;
  deflateEnd(&z);
  if (rc != Z_STREAM_END) return Fail(Error::New("deflate skill package entry"));
  return packed;
}

}  // namespace

Result<std::string> EncodeSkillArchive(const FileMap& files) {
  const std::string extra = TimeExtra();
  std::string out;
  std::string central;
  uint32_t count = 0;
  // Room for every entry as it stands, its headers and its stored blocks'
  // framing, so a large package is laid out without being moved.
  size_t room = 22;
  for (const auto& [name, bytes] : files) {
    room += bytes.size() + (bytes.size() >> 12) + 2 * name.size() + 2 * extra.size() + 128;
  }
  out.reserve(room);
  for (const auto& [name, bytes] : files) {
    if (name.size() > 0xFFFF || bytes.size() > 0xFFFFFFFFu) {
      return Fail(Error::New("skill package entry too large for the stored form"));
    }
    if (out.size() > 0xFFFFFFFFu) return Fail(Error::New("skill package too large to store"));
    const uint32_t offset = static_cast<uint32_t>(out.size());
    const uint16_t flags = kFlagDescriptor | (NeedsUtf8Flag(name) ? kFlagUtf8 : 0);
    const uint32_t crc = static_cast<uint32_t>(crc32_z(
        crc32_z(0, nullptr, 0), reinterpret_cast<const Bytef*>(bytes.data()), bytes.size()));
    Put32(out, kLocalHeader);
    Put16(out, kVersion20);
    Put16(out, flags);
    Put16(out, 8);
    Put16(out, kDosTime);
    Put16(out, kDosDate);
    Put32(out, 0);  // CRC-32 and sizes follow in the data descriptor
    Put32(out, 0);
    Put32(out, 0);
    Put16(out, static_cast<uint32_t>(name.size()));
    Put16(out, static_cast<uint32_t>(extra.size()));
    out.append(name);
    out.append(extra);
    ZX_ASSIGN_OR_RETURN(const size_t packed, AppendDeflated(out, bytes));
    Put32(out, kDataDescriptor);
    Put32(out, crc);
    Put32(out, static_cast<uint32_t>(packed));
    Put32(out, static_cast<uint32_t>(bytes.size()));

    Put32(central, kCentralHeader);
    Put16(central, kMadeByUnix20);
    Put16(central, kVersion20);
    Put16(central, flags);
    Put16(central, 8);
    Put16(central, kDosTime);
    Put16(central, kDosDate);
    Put32(central, crc);
    Put32(central, static_cast<uint32_t>(packed));
    Put32(central, static_cast<uint32_t>(bytes.size()));
    Put16(central, static_cast<uint32_t>(name.size()));
    Put16(central, static_cast<uint32_t>(extra.size()));
    Put16(central, 0);  // comment
    Put16(central, 0);  // disk
    Put16(central, 0);  // internal attributes
    Put32(central, kRegular0600 << 16);
    Put32(central, offset);
    central.append(name);
    central.append(extra);
    ++count;
  }
  if (count > 0xFFFF || out.size() > 0xFFFFFFFFu) {
    return Fail(Error::New("skill package too large to store"));
  }
  const uint32_t central_at = static_cast<uint32_t>(out.size());
  out.append(central);
  Put32(out, kEndRecord);
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, count);
  Put16(out, count);
  Put32(out, static_cast<uint32_t>(central.size()));
  Put32(out, central_at);
  Put16(out, 0);
  return out;
}

}  // namespace zolvex::skills
