/*
 * Keeps one small JSON record of an update that failed, in a file under the data folder.
 * WriteFailedUpdate replaces it atomically, ReadFailedUpdate loads it with tolerance for missing
 * fields, and ForgetFailedUpdate removes it. FailedUpdateText words a loaded record for display.
 */
#include "system/desktopupdate/failed_update.h"

#include <unistd.h>

#include <boost/json.hpp>

#include "base/kernel/files.h"
#include "base/kernel/json.h"
#include "base/kernel/json_writer.h"
#include "base/kernel/text.h"
#include "system/desktopupdate/feed.h"

namespace zolvex::desktopupdate {
namespace {

constexpr size_t kFailedUpdateLimit = 16 * 1024;

// A missing key and a value of another type both give an empty string, so get_string is only
// called on a string.
std::string Field(const json::object& o, std::string_view key) {
  const json::value* v = o.if_contains(key);
  return v != nullptr && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

// The key names must stay the same as those ReadFailedUpdate looks up.
std::string FailedUpdateJson(const FailedUpdate& f) {
  JsonWriter w;
  w.BeginObject()
      .Text("version", f.version)
      .Text("error", f.error)
      .Bool("restored", f.restored)
      .Text("time", f.time)
      .EndObject();
  return w.Done();
}

std::optional<FailedUpdate> ReadFailedUpdate(const std::filesystem::path& data_dir) {
  if (data_dir.empty()) return std::nullopt;
  auto text = ReadFileLimited(data_dir / kFailedUpdateFile, kFailedUpdateLimit);
  if (!text) return std::nullopt;
  auto o = ParseJsonObject(*text);
  if (!o) return std::nullopt;
  FailedUpdate f;
  f.version = Trim(Field(*o, "version"));
  f.error = Trim(Field(*o, "error"));
  f.time = Field(*o, "time");
  const json::value* restored = o->if_contains("restored");
  // Only a real JSON true counts; a missing value or the string "true" reads as false.
  f.restored = restored != nullptr && restored->is_bool() && restored->get_bool();
  // The version is the one field a record cannot do without.
  if (!ParseStableVersion(f.version)) return std::nullopt;
  return f;
}

Status WriteFailedUpdate(const std::filesystem::path& data_dir, const FailedUpdate& failed) {
  return WriteFileAtomic(data_dir / kFailedUpdateFile, FailedUpdateJson(failed),
                         AtomicWriteOptions{.mode = 0600});
}

void ForgetFailedUpdate(const std::filesystem::path& data_dir) {
  // Joined to an empty folder, the file name would be relative to the working directory.
  if (data_dir.empty()) return;
  (void)::unlink((data_dir / kFailedUpdateFile).c_str());
}

// With version 1.2.0, restored set and error "x" the result is "更新到 1.2.0 失败，已恢复原来的版本：x".
std::string FailedUpdateText(const FailedUpdate& f) {
  std::string text = "更新到 " + f.version + " 失败";
  if (f.restored) text += "，已恢复原来的版本";
  if (!f.error.empty()) text += "：" + f.error;
  return text;
}

}  // namespace zolvex::desktopupdate
