// Update checks of installed plug-ins: official plug-ins against the pins
// of the curated registry, npm package plug-ins against their pin or the
// npm registries' latest version.
//
// Service::CheckUpdates is built here; it keeps nothing between calls but
// what the curated registry reading and the npm summary cache keep. Safe
// from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "providers/plugins/curated.h"

namespace zolvex::plugins {

// A plug-in for which a newer version exists.
struct UpdateNotice {
  std::string id;
  std::string version;  // installed, as stored
  std::string latest;
  // Follows the curated registry's pin; the official loop applies it
  // without asking.
  bool official = false;
  bool operator==(const UpdateNotice&) const = default;
};

struct UpdateCheck {
  std::vector<UpdateNotice> updates;    // by id
  std::vector<std::string> up_to_date;  // sorted
};
// {"updates":[...],"upToDate":[...]}, both always arrays.
std::string UpdateCheckToJson(const UpdateCheck& check);

// The entries of "plugins" then "builtins" that carry an archive and a
// 64-digit digest, by trimmed packageName, npm and id (later wins).
std::map<std::string, CuratedEntry> PinnedCuratedEntries(std::string_view bytes);

}  // namespace zolvex::plugins
