// Remote import: fetching a file from an outside address under the
// outbound network policy (every hop checked, at most 4 redirects, 90 s in
// all) and storing it as a new resource through the asset service's
// ingestion. The whole body is held in memory, bounded by the largest
// single upload of the runtime policy.
//
// Also the header-only image measure used to fill an imported image's
// size. Stateless; any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/kernel/app_error.h"
#include "base/kernel/error.h"
#include "base/platform/runtime_policy.h"
#include "library/asset/body.h"
#include "library/asset/service.h"
#include "store/model/resource_records.h"
#include "system/outbound/client.h"

namespace zolvex::resource {

struct RemoteFile {
  std::string source_url;
  std::string host;
  std::string file_name;
  std::string media_type;
  std::string data;
};

struct ImportRequest {
  std::string user_id;
  std::string address;
  std::string kind;
  int width = 0;
  int height = 0;
  int64_t duration_ms = 0;
  std::vector<std::string> upload_keys;
};

using RuntimePolicyLoader = std::function<Result<platform::RuntimePolicySetting>()>;

// The network whose policy and clients a download uses; the process's
// default network when null.
Result<RemoteFile> DownloadRemote(std::string_view address, int64_t limit,
                                  const outbound::Network* network = nullptr);
Result<model::Resource> ImportURL(asset::Service& service, bool refuse, int64_t limit,
                                  const ImportRequest& request,
                                  const outbound::Network* network = nullptr);
Result<model::Resource> ImportURLWithPolicy(asset::Service& service, bool refuse,
                                            const RuntimePolicyLoader& policy,
                                            const ImportRequest& request,
                                            const outbound::Network* network = nullptr);

// Reads at most 2 MiB and decodes the header only: JPEG, PNG, GIF, WebP,
// TIFF and BMP.
Result<std::pair<int, int>> ImageHeaderDimensions(asset::Body& reader);
// (0, 0) when the header cannot be read.
std::pair<int, int> ImageDimensions(std::string_view data);

AppError UploadInProgress();

}  // namespace zolvex::resource
