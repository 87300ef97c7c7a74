// Partner logos: which fetched bytes count as a logo (PNG, JPEG, WebP, or
// an SVG that passes a strict allow-list check), the back-off after failed
// fetches, the fetch itself (public https only, 2.5 s, 128 KiB), and the
// cache folder plugins/partner-icons, whose files are named
// <partner id>-<digest>.<ext> and are served by digest, with its index.json
// (one row per partner: the address, the registry stamp it was fetched
// under, the digest and the failures in a row).
//
// Process-wide state: the index lock, held for the file work of every read
// and every row change of an index.json (never across a request), and the
// set of refreshes in flight (Service::RefreshPartnerIcon). Safe from any
// thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/kernel/clock.h"
#include "base/kernel/context.h"
#include "base/kernel/error.h"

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
// The whole index (empty when the folder is empty or the file is missing
// or not a JSON object).
std::map<std::string, PartnerIconIndexEntry> ReadPartnerIconIndex(const std::filesystem::path& dir);
// Replaces the id's row by what `change` makes of it (a zero row when
// there is none) and writes the index atomically, all under the index
// lock. Failures to write are ignored: the old file stays.
void UpdatePartnerIconIndex(
    const std::filesystem::path& dir, std::string_view id,
    const std::function<PartnerIconIndexEntry(const PartnerIconIndexEntry&)>& change);

// "/api/plugins/partners/<id>/icon?v=<digest>", the id escaped as a path
// segment.
std::string PartnerIconLocalURL(std::string_view id, std::string_view digest);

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

struct MarketNetwork;
// The logo address, parsed and checked: no user information, a host, no
// fragment ("无效的合作伙伴图标地址"), then public https under the
// network's policy (strict public in the program).
Status ValidatePartnerIconURL(const Context& ctx, std::string_view address,
                              const MarketNetwork& market);
struct PartnerIconResponse {
  int status = 0;
  std::string content_type;
  std::string body;
};
// One GET of a logo within `timeout`: at most 4 redirects, each checked as
// the first address; a body above kPartnerIconMaxBytes fails.
Result<PartnerIconResponse> DoPartnerIconGetRequest(const Context& ctx, std::string_view address,
                                                    Duration timeout, const MarketNetwork& market);

}  // namespace zolvex::plugins
