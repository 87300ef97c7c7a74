// From a finished provider video task to a stored task output: the result
// link by task status, the per-attempt downloads with their backup route
// (the managed service's "?delivery=backup" content path, or a re-query of
// the task for a fresh link), the channel's secrets kept on the channel's
// origin, and the output map: a stored resource when the task can store
// generated video files, otherwise an inline data URL.
//
// Every download of a result runs under the download retry of the poll
// policy; each attempt is marked as a video delivery with a 10 s idle time.
// A download operation carries one use-backup flag: once the backup route
// was taken, the later attempts of that download use it directly.
//
// Operations run on the calling task, one attempt after another; a
// download operation is used by one retry loop at a time.
#pragma once

#include <boost/json/fwd.hpp>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/generation/delivery/video_download.h"
#include "providers/generation/delivery/video_poll.h"
#include "providers/generation/transport/transport.h"
#include "providers/generation/types.h"

namespace zolvex::generation {

// One result of a video task.
struct videoResultSource {
  std::string url;  // as the provider gave it; may be a data: URL or empty
  std::function<zolvex::Result<BinaryReply>(const Context&)> download;
  std::function<zolvex::Result<VideoFile>(const Context&)> download_file;  // may be empty
  // Secrets of this source (signed tokens) kept off foreign links.
  std::vector<std::string> credentials;
};
// Asks the provider again for a fresh result link of the same task.
using VideoResultRefresh = std::function<zolvex::Result<videoResultSource>(const Context&)>;
using VideoURLResolver = std::function<zolvex::Result<std::string>(const Context&)>;
using VideoBytesDownload = std::function<zolvex::Result<BinaryReply>(const Context&)>;
using VideoFileDownload = std::function<zolvex::Result<VideoFile>(const Context&)>;

// 503 {"error":{"code":"video_delivery_pending"}}: the provider is still
// preparing the result; the download retry waits for it.
Error VideoDeliveryPendingError();
// The link of a finished task by its status: the link for a successful
// one, "原视频任务未成功，无法取回结果" for a failed, expired or cancelled
// ("canceled" too) one, the pending error for any other status.
zolvex::Result<std::string> VideoResultURL(std::string_view status, std::string_view url);
// "failed", "expired", "cancelled" or "canceled", in any case: the job ended
// without a video.
bool VideoTaskEndedInFailure(std::string_view status);

// The credential record of the channel: its base URL as origin, the API
// and secret key, `extra`, the declared media authentication's values and
// the channel's header values (cookie values and bare bearer tokens too).
Context WithVideoCredentials(const Context& ctx, const std::vector<std::string>& extra,
                             const Config& config);
videoResultSource VideoURLSource(std::string url, const Config& config);
// A 401 or 403 for a link off the channel's origin, or for any link of a
// configuration that is not the managed video service.
bool VideoMediaLinkRejected(const Context& ctx, std::string_view link, const Error& err,
                            const Config& config);
// A delivery GET with provider authentication and the given idle time.
zolvex::Result<BinaryReply> GetVideoBinaryWithIdleTimeout(const Context& ctx, std::string_view url,
                                                          Duration idle, const Config& config);
// A result link fetched to a file, with the channel's authentication only on
// the channel's origin.
zolvex::Result<VideoFile> GetProviderExternalVideoFile(const Context& ctx, std::string_view address,
                                                       const Config& config);
// A link fetched to a file as it stands: no channel credentials or headers,
// whatever host it names.
zolvex::Result<VideoFile> GetExternalVideoFile(const Context& ctx, std::string_view address);

VideoBytesDownload VideoResultDownloader(const Config& config, std::string task_id,
                                         videoResultSource source, VideoResultRefresh refresh);
VideoFileDownload VideoResultFileDownloader(const Config& config, std::string task_id,
                                            videoResultSource source, VideoResultRefresh refresh);

// Downloads one result into the output map under the slot ("video", or
// "video:<n>" for later results of a declared protocol).
zolvex::Result<boost::json::object> DownloadVideoArtifactMap(
    const Context& ctx, std::string_view task_id, VideoResultRefresh refresh, std::string_view slot,
    const Config& config, const VideoPollPolicy& policy, videoResultSource source);
// One result link; a first resolver, when given, refreshes the link.
zolvex::Result<boost::json::object> DownloadVideoURLArtifactMap(
    const Context& ctx, std::string_view url, std::string_view task_id,
    const std::vector<VideoURLResolver>& resolvers, const Config& config,
    const VideoPollPolicy& policy);

}  // namespace zolvex::generation
