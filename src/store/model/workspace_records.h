// Records of the workspace row, the workspace-wide settings documents, the
// named counters behind readable identifiers, the daily activity summary,
// the model channels with their models and variants, the prompt templates
// with the user's customisations, and the bindings of resources to a
// provider's private asset groups; plus `User`, the in-memory principal of
// the local user, which has no table.
//
// Each record's table is declared once in workspace_records.cc. Stored
// times are UTC text (FormatDbTime). The channel's `api_key`, `secret_key`
// and `headers_json` hold sealed text; sealing and opening belong to the
// stores, the records carry whatever text they are given.
//
// Plain value types: safe to copy between threads.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/clock.h"
#include "store/sqldb/record.h"

namespace zolvex::model {

using sqldb::tag_invoke;

struct Workspace {
  std::string id;
  std::string name;
  TimePoint created_at{};
  TimePoint updated_at{};
  static const sqldb::TableDef& Table();
};

struct SystemSetting {
  std::string key;
  std::string value_json;
  std::string updated_by;
  TimePoint created_at{};
  TimePoint updated_at{};
  static const sqldb::TableDef& Table();
};

struct IDSequence {
  std::string name;
  int64_t value = 0;
  TimePoint updated_at{};
  static const sqldb::TableDef& Table();
};

struct UserDailyActivity {
  std::string id;
  sqldb::Date day{};
  std::string user_id;
  std::optional<TimePoint> first_active_at;
  std::optional<TimePoint> last_active_at;
  int task_count = 0;
  int agent_message_count = 0;
  bool zadavu_active = false;
  int asset_count = 0;
  int resource_count = 0;
  TimePoint created_at{};
  TimePoint updated_at{};
  static const sqldb::TableDef& Table();
};

// `ChannelScope`.
inline constexpr std::string_view kChannelScopeSystem = "system";

struct ModelChannel {
  std::string id;
  std::string user_id;
  std::string scope;
  bool enabled = false;
  std::string name;
  std::string public_alias;
  int sort_order = 0;
  std::string base_url;
  std::string api_key;     // sealed
  std::string secret_key;  // sealed
  std::string api_format;
  int concurrency_limit = 0;
  std::string models_json;
  std::string retired_models_json;
  std::string headers_json;  // sealed: a header can carry a credential
  TimePoint created_at{};
  TimePoint updated_at{};
  std::optional<TimePoint> deleted_at;

  // The trimmed alias when it is not blank, else the name unchanged.
  std::string PublicName() const;
  static const sqldb::TableDef& Table();
};

struct ChannelModelVariant {
  std::string id;
  std::string channel_model_id;
  std::string selector_key = "{}";
  std::string selector_json = "{}";
  std::map<std::string, std::string> selector;  // decoded selector_json, not stored
  std::string resolution = "*";
  int video_seconds = 0;
  std::string provider_model_key;
  bool enabled = false;
  TimePoint created_at{};
  TimePoint updated_at{};
  std::optional<TimePoint> deleted_at;
  static const sqldb::TableDef& Table();
};

struct ChannelModel {
  std::string id;
  std::string channel_id;
  std::string model_key;
  std::string provider_model_key;
  std::string display_name;
  int sort_order = 0;
  std::string icon;
  std::string capability;
  std::string protocol;  // `ChannelInterfaceType`
  bool enabled = false;
  std::string capability_config_json;
  int64_t capability_version = 0;
  boost::json::object capability_config;      // decoded, not stored
  std::vector<ChannelModelVariant> variants;  // live variants, not stored
  TimePoint created_at{};
  TimePoint updated_at{};
  std::optional<TimePoint> deleted_at;
  static const sqldb::TableDef& Table();
};

// A selector text as a map: empty for blank text, invalid JSON, null or a
// non-object; members that are not strings map to "".
std::map<std::string, std::string> DecodeSKUSelector(std::string_view text);

struct PromptTemplate {
  std::string id;
  std::string operation;
  std::string name;
  int version = 0;
  std::string content;
  std::string output_type;
  bool enabled = false;
  std::string created_by;
  TimePoint created_at{};
  TimePoint updated_at{};
  static const sqldb::TableDef& Table();
};

struct UserPromptCustomization {
  std::string id;
  std::string user_id;
  std::string operation;
  std::string mode;  // "inherit", "append", "rewrite"
  std::string content;
  std::string base_template_id;
  TimePoint created_at{};
  TimePoint updated_at{};
  static const sqldb::TableDef& Table();
};

struct ArkPrivateAssetBinding {
  std::string id;
  std::string user_id;
  std::string resource_id;
  std::string project_name;
  std::string asset_group_id;
  std::string ark_asset_id;
  std::string status;  // "creating", "processing", "active", "failed"
  std::string error;
  TimePoint created_at{};
  TimePoint updated_at{};
  static const sqldb::TableDef& Table();
};

// `UserRole` and `UserStatus` of the local principal.
inline constexpr std::string_view kUserRoleAdmin = "admin";
inline constexpr std::string_view kUserStatusActive = "active";

// The principal of the local user; no table.
struct User {
  std::string id;
  std::string username;
  std::string display_name;
  std::string role;
  std::string status;
  TimePoint created_at{};
  TimePoint updated_at{};
};
void tag_invoke(boost::json::value_from_tag, boost::json::value& out, const User& user);

// Registers this group's tables (see all_records.cc).
void AppendWorkspaceTables(std::vector<const sqldb::TableDef*>& out);

}  // namespace zolvex::model
