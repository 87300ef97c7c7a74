// The retry of a video result download: one attempt after another under
// the poll policy's download budget, within the polling deadline, with one
// partial file shared by all attempts (removed at the end when it was a
// temporary one) and the delivery progress of the task.
//
// A pending delivery (503 "video_delivery_pending") waits without using up
// an attempt; a failure that may not be tried again, or the last counted
// one, ends in a VideoDownloadError of the task. After a dropped
// connection every later attempt asks for a fresh connection.
//
// Runs on the calling task; download is called synchronously there.
#pragma once

#include <functional>
#include <string_view>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/generation/delivery/video_download.h"
#include "providers/generation/delivery/video_poll.h"
#include "providers/generation/transport/transport.h"

namespace zolvex::generation {

inline constexpr std::string_view kVideoDownloadStage = "正在取回生成结果";

zolvex::Result<BinaryReply> RunVideoDownload(
    const Context& ctx, std::string_view task_id,
    const std::function<zolvex::Result<BinaryReply>(const Context&)>& download,
    VideoPollPolicy policy);
zolvex::Result<VideoFile> RunVideoDownloadFile(
    const Context& ctx, std::string_view task_id,
    const std::function<zolvex::Result<VideoFile>(const Context&)>& download,
    VideoPollPolicy policy);

}  // namespace zolvex::generation
