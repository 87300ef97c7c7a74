// A ZIP writer for tests that lets every recorded field lie: names the
// safe writer refuses, any creator system and external attributes (links,
// set-id bits), declared sizes and checksums that differ from the bytes.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace zolvex::ziparchive {

struct RawMember {
  explicit RawMember(std::string n, std::string d = "") : name(std::move(n)), data(std::move(d)) {}
  RawMember& Stored() {
    deflate = false;
    return *this;
  }
  RawMember& Mode(uint32_t mode) {
    unix_mode = mode;
    return *this;
  }
  // Made on another system with these attributes.
  RawMember& Foreign(uint16_t creator, uint32_t attributes) {
    creator_version = creator;
    external_attributes = attributes;
    return *this;
  }
  RawMember& Declared(uint64_t size) {
    declared_size = size;
    return *this;
  }
  RawMember& Crc(uint32_t value) {
    crc = value;
    return *this;
  }
  // The general-purpose flags in both headers (bit 0: encrypted).
  RawMember& Flags(uint16_t value) {
    flags = value;
    return *this;
  }

  std::string name;
  std::string data;
  bool deflate = true;
  uint16_t creator_version = 0x0314;            // Unix, ZIP 2.0
  uint32_t unix_mode = 0100644;                 // in the upper 16 bits of the attributes
  std::optional<uint32_t> external_attributes;  // overrides unix_mode
  std::optional<uint64_t> declared_size;        // in both headers
  std::optional<uint32_t> crc;
  uint16_t flags = 0x0800;  // UTF-8 names
};

namespace raw_zip_detail {
inline void Put(std::string& s, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
inline std::string Deflate(const std::string& data) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, data.size()) + 16, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}
}  // namespace raw_zip_detail

inline std::string RawZip(const std::vector<RawMember>& members, const std::string& comment = "") {
  using raw_zip_detail::Put;
  std::string out;
  std::string central;
  for (const RawMember& m : members) {
    const std::string body = m.deflate ? raw_zip_detail::Deflate(m.data) : m.data;
    const uint32_t crc = m.crc.value_or(static_cast<uint32_t>(
        crc32(0, reinterpret_cast<const Bytef*>(m.data.data()), static_cast<uInt>(m.data.size()))));
    const uint64_t size = m.declared_size.value_or(m.data.size());
    const uint64_t offset = out.size();
    const uint16_t method = m.deflate ? 8 : 0;
    Put(out, 0x04034b50, 4);
    Put(out, 20, 2);
    Put(out, m.flags, 2);
    Put(out, method, 2);
    Put(out, 0, 4);  // time and date
    Put(out, crc, 4);
    Put(out, body.size(), 4);
    Put(out, size, 4);
    Put(out, m.name.size(), 2);
    Put(out, 0, 2);
    out += m.name + body;

    Put(central, 0x02014b50, 4);
    Put(central, m.creator_version, 2);
    Put(central, 20, 2);
    Put(central, m.flags, 2);
    Put(central, method, 2);
    Put(central, 0, 4);
    Put(central, crc, 4);
    Put(central, body.size(), 4);
    Put(central, size, 4);
    Put(central, m.name.size(), 2);
    Put(central, 0, 2);  // extra
    Put(central, 0, 2);  // comment
    Put(central, 0, 2);  // disk
    Put(central, 0, 2);  // internal attributes
    Put(central, m.external_attributes.value_or(m.unix_mode << 16), 4);
    Put(central, offset, 4);
    central += m.name;
  }
  const uint64_t cd_offset = out.size();
  out += central;
  Put(out, 0x06054b50, 4);
  Put(out, 0, 4);
  Put(out, members.size(), 2);
  Put(out, members.size(), 2);
  Put(out, central.size(), 4);
  Put(out, cd_offset, 4);
  Put(out, comment.size(), 2);
  out += comment;
  return out;
}

}  // namespace zolvex::ziparchive
