// Building blocks for binding workspace references to trusted material of
// the user's Volcengine Ark (or BytePlus) asset library: the signed call to
// the library's control plane, its address per region, the reading of reply
// fields and upstream errors, asset types, which configurations take part,
// and when a stored failed binding is retried or its review waited on
// again. The application service runs the binding flow with them.
//
// The control plane is reached only at the vendor's own hosts; the one
// override is the runtime's Endpoints, which code sets (tests point it at a
// loopback server), never the environment or a setting.
//
// No state; safe from any thread.
#pragma once

#include <boost/json/fwd.hpp>
#include <initializer_list>
#include <string>
#include <string_view>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/generation/types.h"

namespace zolvex::model {
struct ArkPrivateAssetBinding;
}

namespace zolvex::generation {

// The private asset library setting ("ark_private_assets"); the secret is
// sealed at rest by the application service.
struct ArkPrivateAssetSettingValue {
  bool enabled = false;           // "enabled"
  std::string region;             // "region"
  std::string project_name;       // "projectName"
  std::string access_key_id;      // "accessKeyId"
  std::string access_key_secret;  // "accessKeySecret"
  std::string default_group_id;   // "defaultGroupId"
};

// {"resourceId", "status"} of one resource bound on request.
struct ArkPrivateAssetSyncResult {
  std::string resource_id;
  std::string status;
};

inline constexpr std::string_view kArkAssetTypeImage = "Image";
inline constexpr std::string_view kArkAssetTypeVideo = "Video";
inline constexpr std::string_view kArkAssetTypeAudio = "Audio";

inline constexpr std::string_view kArkControlPlaneService = "ark";
inline constexpr std::string_view kArkControlPlaneVersion = "2024-01-01";

// Whether the configuration's references may be bound as private assets.
bool IsArkPrivateAssetVideoConfig(const Config& config);
// The rest of a "resource:" storage key, trimmed; "" otherwise.
std::string ArkPrivateAssetResourceID(const Media& media);
// "Image", "Video", "Audio" by the MIME type's top level; "" otherwise.
std::string ArkPrivateAssetTypeForMime(std::string_view mime_type);
// A null binding counts as none.
bool ShouldRetryArkPrivateAssetBinding(const model::ArkPrivateAssetBinding* binding);
bool ShouldResumeArkPrivateAssetPolling(const model::ArkPrivateAssetBinding* binding);

// The region as signed: trimmed, lower case, "ap-southeast" completed to
// "ap-southeast-1". Not checked.
std::string ArkPrivateAssetRegion(std::string_view region);
// The runtime's override when set; else the vendor's HTTPS control plane of
// the region. "方舟素材库未配置 Region" or "方舟素材库 Region 格式无效" for a
// region that cannot name a host.
Result<std::string> ArkPrivateAssetControlPlaneURL(const Context& ctx, std::string_view region);
// A signed POST of `request` for `action`, outside the channel limits and
// call accounting of generation calls. An error object in the reply fails
// with the provider's code and message (and the HTTP status when the reply
// was not 2xx); other failures come back unchanged.
Result<boost::json::object> CallArkPrivateAssetAPI(const Context& ctx, std::string_view action,
                                                   const boost::json::object& request,
                                                   const ArkPrivateAssetSettingValue& setting);
// "<Code> <Message>" of ResponseMetadata.Error ("方舟素材库请求失败" when
// both are empty); "" without an error object.
std::string ArkPrivateAssetUpstreamDetail(const boost::json::object& reply);
// The first non-empty value of the keys, looked for in the reply, then in
// its "Result", "Asset", "Group" and "Data" objects and theirs; "" when none.
std::string ArkPrivateAssetResponseField(const boost::json::object& reply,
                                         std::initializer_list<std::string_view> keys);

}  // namespace zolvex::generation
