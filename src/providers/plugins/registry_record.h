// The stored form of the installed plug-ins: one RegistryRecord per plug-in,
// kept as a JSON array in the workspace's "plugin_registry" setting (and, in
// workspaces of earlier versions, in the file plugin_registry.json of the
// data folder). A record carries its manifest as raw JSON, byte for byte as
// read; the database copy holds it compacted (white space outside strings
// removed), never parsed and written again, so number forms and escapes stay
// as the plug-in wrote them.
//
// Also here: the checks every registry passes before it is committed, the
// content comparisons used to decide whether a registry changed, and the
// content digest that names package blobs.
//
// Pure functions over plain values; safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"

namespace zolvex::plugins {

// A record time; nullopt is the zero instant, written "0001-01-01T00:00:00Z".
using RecordTime = std::optional<TimePoint>;

inline constexpr size_t kRegistryMaxBytes = 33554432;
inline constexpr std::string_view kBlobSuffix = ".zolvex-plugin";
inline constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

struct RegistryRecord {
  std::string id;
  std::string raw;  // the manifest, JSON text as read
  std::string source;
  std::string file_name;
  std::string package_path;
  std::string package_sha256;
  std::string archive_sha256;
  std::string partner_preset_id;
  std::string package_dir;
  std::string package_spec;
  std::vector<std::string> skill_dirs;
  std::string load_error;
  std::string load_error_stage;
  RecordTime installed_at;
  RecordTime updated_at;
};

// Reads a registry document: an array of records (null reads as none).
// Documents above kRegistryMaxBytes are refused before parsing.
Result<std::vector<RegistryRecord>> DecodeRegistryJSON(std::string_view document);
// The compact document: keys in the record's order, optional keys left out
// when empty, each manifest compacted.
std::string EncodeRegistryJSON(const std::vector<RegistryRecord>& records);
// The JSON text without white space outside strings. The text is assumed to
// be JSON; nothing else changes.
std::string CompactJSON(std::string_view json_text);

// RFC 3339 in UTC with up to nine fraction digits; the zero instant for
// nullopt.
std::string FormatRecordTime(const RecordTime& t);

// The checks of a registry before it is committed; the first failure.
Status ValidateAuthorityRecords(const std::vector<RegistryRecord>& records);
Status ValidateAuthorityRecord(const RegistryRecord& record);
Status ValidateRecordSource(std::string_view source);
Status ValidateRecordPackageIdentity(const RegistryRecord& record);
// A bare, portable file name: not empty, not "." or "..", no "/" or "\",
// no drive form ("C:x") and no NUL.
Status ValidateRecordBaseName(std::string_view name);

// SHA-256 as 64 lower-case hexadecimal digits.
std::string PluginHash(std::string_view data);

// True when the records differ in anything but the archive digest, the
// partner preset and the times (texts compared exactly).
bool RegistryRecordContentChanged(const RegistryRecord& old_record,
                                  const RegistryRecord& new_record);
// Same length and, for every record of b, one of a with the same id and
// unchanged content; order does not matter.
bool RegistryContentEqual(const std::vector<RegistryRecord>& a,
                          const std::vector<RegistryRecord>& b);

// The shipped sources: "system", "bundled" and "official" (trimmed).
bool IsShippedSource(std::string_view source);

// "prefix" followed by the cause's text, the cause still reachable by Is/As
// (the Chinese texts join with a full-width colon and no space).
Error WrapText(std::string prefix, const Error& cause);

}  // namespace zolvex::plugins
