// The binary patch of a delta update ("ZXDELTA1") and where an installed
// bundle's files live.
//
// A patch rebuilds one file of the new version from the installed file: a
// 24-byte header (magic, new size, control count; little-endian) and one raw
// DEFLATE stream holding the control entries, then the diff bytes (added to
// base bytes), then the extra bytes (copied as they are). Every length and
// position is checked before it is used, so a hostile patch can only fail.
//
// Pure functions; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "base/kernel/error.h"

namespace zolvex::desktopupdate {

inline constexpr char kPatchMagic[] = "ZXDELTA1";
inline constexpr int64_t kPatchHeaderBytes = 24;
inline constexpr uint64_t kMaxPatchNewSize = 1073741824;
inline constexpr uint64_t kMaxPatchControls = 4194304;

// One control entry, 16 bytes in the stream.
struct PatchControl {
  uint32_t add_len = 0;
  uint32_t extra_len = 0;
  int64_t seek_off = 0;
};

// The new file, or kErrInvalidArchive with the detail of what is wrong
// ("更新包格式无效: invalid binary patch header").
Result<std::string> ApplyBinaryPatch(std::string_view base, std::string_view patch);

struct InstallContainer {
  std::filesystem::path container;  // entry paths are joined to this folder
  std::filesystem::path install_root;
};
// Where the files of a target live, by platform: "Zolvex.exe" on Windows,
// "Zolvex.app" on macOS, the "Zolvex-linux" bundle folder on Linux.
Result<InstallContainer> TargetInstallContainer(const std::filesystem::path& target,
                                                std::string_view platform);

}  // namespace zolvex::desktopupdate
