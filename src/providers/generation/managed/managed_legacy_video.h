// Video tasks of the managed service on its legacy video endpoints (the
// envelope decision said no, or the task resumes a provider request): one
// creation keyed by the task's submission key, queries until the task ends,
// then the download of the video into the workspace. The recovery of failed
// video tasks asks once more with QueryManagedLegacyVideo and settles the
// billing from the usage state and reconcile deadline it reports.
//
// The result download (its retry under the poll policy, the file fetch of a
// link), the generated-video store and the last-frame attachment belong to
// the video delivery code and come in as ManagedVideoDelivery, carried by
// the Context; without one a finished task fails with
// kErrManagedVideoDeliveryNotConnected.
//
// A new client is made for every query; nothing is shared between rounds.
#pragma once

#include <boost/json/fwd.hpp>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/generation/delivery/video_poll.h"
#include "providers/generation/managed/managed_client.h"
#include "providers/generation/types.h"

namespace zolvex::generation {

struct DownloadedVideoFile {
  std::string path;
  std::string content_type;
};

using VideoFileAttempt = std::function<zolvex::Result<DownloadedVideoFile>(const Context& ctx)>;

// The video delivery's steps a legacy task's result goes through. One
// delivery serves every query of a call, so its steps may run from any
// thread the call runs on.
class ManagedVideoDelivery {
 public:
  virtual ~ManagedVideoDelivery() = default;
  // Runs attempts of one result download under the policy's retry rules.
  virtual zolvex::Result<DownloadedVideoFile> DownloadFile(const Context& ctx,
                                                           std::string_view task_id,
                                                           const VideoFileAttempt& attempt,
                                                           const VideoPollPolicy& policy) const = 0;
  // One plain GET of a result link into a local file.
  virtual zolvex::Result<DownloadedVideoFile> FetchFile(const Context& ctx,
                                                        std::string_view link) const = 0;
  // Stores the file for the task's slot and returns the stored video map.
  virtual zolvex::Result<JsonMap> Persist(const Context& ctx, std::string_view path,
                                          std::string_view content_type,
                                          std::string_view slot) const = 0;
  // Adds the last frame behind `link` to the video map; a frame that cannot
  // be fetched is left out. This one attaches none.
  virtual void AttachLastFrame(const Context& ctx, boost::json::object& video,
                               std::string_view link, bool allow_any_target,
                               const Config& config) const;
};

inline const Error kErrManagedVideoDeliveryNotConnected =
    Error::New("生成执行步骤未接入：video_delivery");

Context WithManagedVideoDelivery(const Context& ctx,
                                 std::shared_ptr<const ManagedVideoDelivery> delivery);

// The delivery over the video download code: attempts under the poll
// policy's download retry, a result link fetched to a file as a plain GET
// (the link is the service's hand-out, not a channel call), the
// generated-video store with its result checks, and the provider's last
// frame attached.
std::shared_ptr<const ManagedVideoDelivery> VideoDeliveryForManagedLegacy(Config config);

// What one query of a legacy task found.
struct LegacyVideoAnswer {
  std::optional<JsonMap> result;  // {"mode": "video", "video": ...} when finished and stored
  std::string status;
  std::optional<std::string> usage_state;
  std::optional<std::string> reconcile_deadline;
  std::optional<Error> error;
};

// Creates (or resumes) the task and polls it to its end under `policy`.
zolvex::Result<JsonMap> RunManagedLegacyVideo(const Context& ctx, const Input& input,
                                              VideoPollPolicy policy);
// RunManagedLegacyVideo delivering through VideoDeliveryForManagedLegacy of
// the input's configuration.
zolvex::Result<JsonMap> RunManagedLegacyVideoWithDelivery(const Context& ctx, const Input& input,
                                                          VideoPollPolicy policy);
// One query under the managed service's default poll policy.
LegacyVideoAnswer QueryManagedLegacyVideo(const Context& ctx, std::string_view task_id,
                                          const Input& input);
LegacyVideoAnswer QueryManagedLegacyVideoWithPolicy(const Context& ctx, std::string_view task_id,
                                                    const Input& input,
                                                    const VideoPollPolicy& policy);

}  // namespace zolvex::generation
