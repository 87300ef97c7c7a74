// A small writer of binary patches for tests: controls, diff and extra
// bytes over raw DEFLATE, with the header fields open to corruption; and
// delta packages around them, their manifest written as given.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/ziparchive/raw_zip_test_support.h"
#include "system/desktopupdate/delta_patch.h"
#include "system/desktopupdate/update_test_support.h"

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

// A delta package: the manifest's entries are JSON objects as written, the
// members whatever the test puts there.
struct TestDelta {
  std::string from = "v1.0.0";
  std::string to = "v1.1.0";
  std::string platform = "linux-amd64";
  std::vector<std::string> entries;  // JSON objects
  std::vector<ziparchive::RawMember> members;
  std::string manifest_extra;           // inside the manifest object, after the known keys
  std::optional<std::string> manifest;  // replaces the manifest wholly

  std::string Manifest() const {
    if (manifest) return *manifest;
    std::string list;
    for (const std::string& e : entries) list += (list.empty() ? "" : ",") + e;
    return R"({"schema":1,"fromVersion":")" + from + R"(","toVersion":")" + to +
           R"(","platform":")" + platform + R"(","toSha256":")" + std::string(64, 'a') +
           R"(","toSize":100,"entries":[)" + list + "]" + manifest_extra + "}";
  }
  std::string Build() const {
    std::vector<ziparchive::RawMember> all = members;
    all.insert(all.begin(), ziparchive::RawMember("delta-manifest.json", Manifest()));
    return ziparchive::RawZip(all);
  }
  void Dir(const std::string& path) {
    entries.push_back(R"({"path":")" + path + R"(","op":"dir"})");
  }
  void Copy(const std::string& path, const std::string& content, int mode = 0) {
    entries.push_back(R"({"path":")" + path + R"(","mode":)" + std::to_string(mode) +
                      R"(,"op":"copy","size":)" + std::to_string(content.size()) +
                      R"(,"sha256":")" + Sha256Hex(content) + R"("})");
  }
  void Replace(const std::string& path, const std::string& content, int mode = 0) {
    entries.push_back(R"({"path":")" + path + R"(","mode":)" + std::to_string(mode) +
                      R"(,"op":"replace","size":)" + std::to_string(content.size()) +
                      R"(,"sha256":")" + Sha256Hex(content) + R"("})");
    members.emplace_back("files/" + path, content);
  }
  // A patch member that turns base into target (same length).
  void Patch(const std::string& path, const std::string& base, const std::string& target,
             int mode = 0) {
    std::string patch = AddPatch(base, target);
    entries.push_back(
        R"({"path":")" + path + R"(","mode":)" + std::to_string(mode) + R"(,"op":"patch","size":)" +
        std::to_string(target.size()) + R"(,"sha256":")" + Sha256Hex(target) + R"(","fromSize":)" +
        std::to_string(base.size()) + R"(,"fromSha256":")" + Sha256Hex(base) + R"(","patchSize":)" +
        std::to_string(patch.size()) + R"(,"patchSha256":")" + Sha256Hex(patch) + R"("})");
    members.emplace_back("patches/" + path + ".patch", patch);
  }
};

}  // namespace zolvex::desktopupdate
