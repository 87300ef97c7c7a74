// A small writer of binary patches for tests: controls, diff and extra
// bytes over raw DEFLATE, with the header fields open to corruption.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "desktopupdate/delta_patch.h"

namespace zolvex::desktopupdate {

inline std::string RawDeflate(const std::string& data) {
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

inline void PutLE(std::string& s, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

struct TestPatch {
  std::vector<PatchControl> controls;
  std::string diff;
  std::string extra;
  // Header fields; computed from the controls when not set.
  std::optional<uint64_t> new_size;
  std::optional<uint64_t> count;
  std::string after_blocks;  // decompressed bytes after the extra block
  std::string after_stream;  // raw bytes after the DEFLATE stream

  std::string Build() const {
    std::string body;
    uint64_t total = 0;
    for (const PatchControl& c : controls) {
      PutLE(body, c.add_len, 4);
      PutLE(body, c.extra_len, 4);
      PutLE(body, static_cast<uint64_t>(c.seek_off), 8);
      total += uint64_t{c.add_len} + c.extra_len;
    }
    body += diff + extra + after_blocks;
    std::string out = kPatchMagic;
    PutLE(out, new_size.value_or(total), 8);
    PutLE(out, count.value_or(controls.size()), 8);
    return out + RawDeflate(body) + after_stream;
  }
};

// A patch that turns `base` into `target` (same length) by adding bytes.
inline std::string AddPatch(const std::string& base, const std::string& target) {
  TestPatch p;
  p.controls.push_back({static_cast<uint32_t>(target.size()), 0, 0});
  for (size_t i = 0; i < target.size(); ++i) {
    p.diff.push_back(static_cast<char>(static_cast<unsigned char>(target[i]) -
                                       static_cast<unsigned char>(base[i])));
  }
  return p.Build();
}

}  // namespace zolvex::desktopupdate
