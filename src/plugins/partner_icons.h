// Partner logos: which fetched bytes count as a logo (PNG, JPEG, WebP, or
// an SVG that passes a strict allow-list check), the back-off after failed
// fetches, and the cache folder plugins/partner-icons, whose files are
// named <partner id>-<digest>.<ext> and are served by digest.
//
// Pure functions, and reads of the cache folder; safe from any thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "kernel/clock.h"

namespace zolvex::plugins {

inline constexpr size_t kPartnerIconMaxBytes = 131072;

// 1 to 128 KiB of well-formed XML whose root is <svg>, with only plain
// shape elements, at most 32 levels deep, no scripts, styles, links,
// doctype or processing instructions, and attribute values that reach
// nothing outside the document.
bool ValidSanitizedPartnerSVG(std::string_view bytes);

struct PartnerIconKind {
  std::string ext, mime_type;
};
// From the declared Content-Type and the bytes; nullopt when not a logo.
std::optional<PartnerIconKind> PartnerIconExtAndType(std::string_view content_type,
                                                     std::string_view bytes);
// The first 16 bytes of the SHA-256, as 32 lower-case hex digits.
std::string PartnerIconContentHash(std::string_view bytes);

// One row of plugins/partner-icons/index.json.
struct PartnerIconIndexEntry {
  std::string icon_url, registry_stamp, content_hash, ext;
  int64_t failed_at_unix = 0;
  int64_t fail_count = 0;
};
// 2, 4, 8, 16 minutes after the 1st to 4th failure for the same address
// and stamp, 30 minutes from the 5th on.
bool PartnerIconFailureBackedOff(std::string_view icon_url, std::string_view stamp, TimePoint now,
                                 const PartnerIconIndexEntry& row);

// <data>/plugins/partner-icons; empty for a blank data folder.
std::filesystem::path PartnerIconCacheDir(const std::filesystem::path& data_dir);
// The cached file of the id for a digest of 24 to 32 hex digits.
std::optional<std::filesystem::path> FindCachedPartnerIconByHash(const std::filesystem::path& dir,
                                                                 std::string_view id,
                                                                 std::string_view digest);
std::string PartnerIconMimeType(const std::filesystem::path& path);
// The digest of the id's row in index.json, empty when there is none.
std::string IndexedPartnerIconHash(const std::filesystem::path& dir, std::string_view id);

}  // namespace zolvex::plugins
