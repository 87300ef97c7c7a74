// An update the helper could not finish, kept in the data folder
// ("update-failure.json", 0600) once the desktop has exited: nobody else is
// left to say it. The helper writes it before it starts the old version
// again, so the page of that start names the version and the helper's
// reason, and the engine does not offer the same version again until the
// feed offers a newer one (a later version running, or a newer one
// offered, makes the record go).
//
// Plain functions over one small file; any thread.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "base/kernel/error.h"

namespace zolvex::desktopupdate {

inline constexpr char kFailedUpdateFile[] = "update-failure.json";

struct FailedUpdate {
  std::string version;    // the feed's version ("v0.2.0")
  std::string error;      // the helper's reason in the user's words
  bool restored = false;  // the version before is in place again
  std::string time;       // RFC 3339 UTC
};

std::string FailedUpdateJson(const FailedUpdate& failed);
// The record of the data folder; none when there is no readable record
// naming a stable version.
std::optional<FailedUpdate> ReadFailedUpdate(const std::filesystem::path& data_dir);
Status WriteFailedUpdate(const std::filesystem::path& data_dir, const FailedUpdate& failed);
void ForgetFailedUpdate(const std::filesystem::path& data_dir);
// What the page shows: "更新到 v0.2.0 失败，已恢复原来的版本：<reason>".
std::string FailedUpdateText(const FailedUpdate& failed);

}  // namespace zolvex::desktopupdate
