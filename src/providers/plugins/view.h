// The materialised plug-in (Record, one entry of the runtime's live map) and
// the JSON views the plug-in routes and services hand out: View,
// ManifestView and the management classification ManagementView with its
// fixed policy table.
//
// A View shares nothing with the live map: every listing goes through
// ViewFromRecord and then ClonePluginView. The manifest's runtime,
// configuration and contributions are carried as compact JSON texts, so a
// view is a plain value that copies deeply by construction.
//
// Pure functions over plain values; safe from any thread.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/plugins/registry_record.h"
#include "providers/plugins/retention.h"
#include "providers/protocol/types.h"

namespace zolvex::plugins {

inline constexpr std::string_view kPackageFormat = "zolvex.plugin/package-v1";

// One materialised plug-in; a published map is replaced whole, never edited.
struct Record {
  std::string raw;
  protocol::Metadata metadata;
  std::string source;
  std::string file_name;
  std::string package_path;
  // The package digest; the manifest's digest for a plug-in without a blob.
  std::string package_sha256;
  std::string package_dir;
  std::string package_spec;
  std::vector<std::string> skill_dirs;
  std::string sha256;
  std::string archive_sha256;  // trimmed, lower case
  std::string partner_preset_id;
  RecordTime installed_at;
  RecordTime updated_at;
  std::string status;  // "enabled", "disabled" or "invalid"
  std::string error;
  std::optional<RetentionView> retention;
};

// Manifest id to its record.
using PluginMap = std::map<std::string, Record, std::less<>>;

struct ManagementView {
  std::string origin;
  std::string kind;
  std::string activation_scope;
  std::string configuration_scope;
  bool built_in_interface = false;
};

struct ManifestView {
  std::string api_version;
  std::string id;
  std::string name;
  std::string version;
  std::string client;
  std::vector<std::string> surfaces;
  std::string description;
  std::string documentation;
  std::string author;
  std::vector<std::string> permissions;
  bool trusted = false;
  // Compact JSON texts of the manifest's objects.
  std::string runtime = "{}";
  std::string configuration = "{}";
  std::string contributes = "{}";
  std::string revision;
};

struct View {
  ManifestView manifest;
  std::string source;
  std::string file_name;
  std::string package = std::string(kPackageFormat);
  std::string package_dir;
  std::string package_spec;
  std::vector<std::string> skill_dirs;
  std::string sha256;
  std::string archive_sha256;
  std::string partner_preset_id;
  RecordTime installed_at;
  RecordTime updated_at;
  std::string status;
  std::string error;
  ManagementView management;
  std::optional<RetentionView> retention;
};

View ViewFromRecord(const Record& record);
ManifestView ManifestViewOf(std::string_view manifest, std::string_view source,
                            const protocol::Metadata& metadata);
// A deep copy through the JSON form; the fallback view when that fails.
View ClonePluginView(const View& view);
// The copy without runtime, configuration and contributions, with the
// error "插件清单无法展示" when it had none.
View SanitizedPluginView(const View& view);

// The ids the policy table reserves for official applications, in order.
const std::vector<std::string>& PolicyTableIDs();
bool InPolicyTable(std::string_view plugin_id);

// From the source and the policy table alone.
ManagementView Management(std::string_view plugin_id, std::string_view source);
ManagementView ManagementFromView(const View& view);

std::string ManagementToJson(const ManagementView& m);
std::string ManifestViewToJson(const ManifestView& m);
std::string ViewToJson(const View& view);
Result<ManifestView> ManifestViewFromJson(std::string_view text);

}  // namespace zolvex::plugins
