// The strict reader of package archives (gzip-compressed tar, ustar and pax
// forms): regular files and folders only, every path kept inside the
// unpacked root, and limits on entries, file sizes and the inflated stream,
// so an archive from the network can neither write outside its folder nor
// exhaust the disk or memory. Links, devices, FIFOs and other entry types
// refuse the whole archive.
//
// Files are created beneath the root one folder at a time (openat with
// O_NOFOLLOW), so nothing on disk can redirect a write either.
//
// Free functions without state; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

#include "base/kernel/error.h"

namespace zolvex::plugins {

struct UnpackLimits {
  size_t max_entries = 2048;
  int64_t max_file_bytes = int64_t{16} << 20;
  int64_t max_total_bytes = int64_t{64} << 20;
  // The whole inflated stream, headers and padding included.
  int64_t max_inflated_bytes = int64_t{128} << 20;
  int64_t max_pax_header_bytes = int64_t{1} << 20;
  int64_t max_archive_bytes = int64_t{64} << 20;
};

// Unpacks the archive file into a new folder ".unpacked-*" of `parent`.
// Answers the root when it holds package.json, else its one folder when it
// holds exactly one entry and that is a folder, else the root.
Result<std::filesystem::path> UnpackTarballToDir(const std::filesystem::path& archive,
                                                 const std::filesystem::path& parent,
                                                 const UnpackLimits& limits = {});

// The same over archive bytes already in memory.
Result<std::filesystem::path> UnpackTarballBytes(std::string_view archive,
                                                 const std::filesystem::path& parent,
                                                 const UnpackLimits& limits = {});

}  // namespace zolvex::plugins
