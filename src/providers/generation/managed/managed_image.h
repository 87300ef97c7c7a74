// Image tasks on the managed service's "managed-media-v1" envelope: the
// submission of one image task, and the mapping of the requested size and
// quality onto what the model's image capability declares (also used by
// price estimates, so an estimate prices the size really sent); and the
// query of an image job's billing on the service's older image API, which
// the failed image recovery uses to learn whether a failed image was
// charged.
//
// The mapping never fails: a value that cannot be mapped is left out and
// the service applies its default. Pure functions apart from the runner
// and the query.
#pragma once

#include <boost/json/fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/generation/json_map.h"
#include "providers/generation/transport/managed_receipts.h"
#include "providers/generation/types.h"
#include "providers/modelcatalog/capability_config.h"

namespace zolvex::generation {

// Submits the request's image task through the managed client.
zolvex::Result<JsonMap> RunManagedImageTask(const Context& ctx, Input& input);

inline const Error kErrManagedImageJobIDMissing = Error::New("图片任务缺少上游 job_id");

// What the managed service says of one image job: its settlement, the
// decoded body and, only when the body holds no settlement to go by, the
// error of the call.
struct ZolvexImageJobAnswer {
  ZolvexImageSettlement settlement;
  JsonMap body;
  std::optional<Error> error;
};
// Reads the job from the managed service's image API with the client made
// for `config`, as a poll. A refused call whose body still names a billing
// state or a deadline is an answer, so the billing of a job the service
// failed is still read.
ZolvexImageJobAnswer QueryZolvexImageJob(const Context& ctx, std::string_view job_id,
                                         const Config& config);

// The options object of the task (see the runner).
boost::json::object ManagedImageOptions(const Input& input);

std::pair<std::string, std::string> ManagedImageSizeAndQuality(
    const modelcatalog::ImageCapabilityConfig* capability, std::string_view size,
    std::string_view quality);
// Empty: the option is not sent.
std::string ManagedImageSize(const modelcatalog::ImageCapabilityConfig* capability,
                             std::string_view size);
std::string ManagedImageQuality(const modelcatalog::ImageCapabilityConfig* capability,
                                std::string_view quality);
// The value whose aspect ratio is closest to width:height (the first of
// equally close ones), else the default or the first value.
std::string ClosestImageSize(const std::vector<std::string>& values, int64_t width, int64_t height,
                             std::string_view default_size);

struct ImageDimensions {
  int64_t first = 0;
  int64_t second = 0;
  bool valid = false;
};
// "W:H" and "WxH" (any case) with whole numbers above 0 on both sides.
ImageDimensions ParseImageRatio(std::string_view text);
ImageDimensions ParseImagePixels(std::string_view text);
// Width times height of a pixel size; (n × 1024)² for "nK"; else 0.
double ImageSizeArea(std::string_view text);

}  // namespace zolvex::generation
