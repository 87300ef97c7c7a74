// The checks a downloaded video result passes before it is stored or
// inlined, and its hand-over to the workspace's generated-video store.
//
// ValidateVideoArtifact judges the first bytes and the declared type; a
// stored file must also show a video stream to ffprobe (when ffprobe is not
// there, the sniff alone decides). A refused result is final: its text is
// "视频结果无效：<sniffed type>" and the file is removed, so nothing of it
// is ever stored.
//
// Stateless; any thread may call these.
#pragma once

#include <boost/json/fwd.hpp>
#include <string>
#include <string_view>

#include "base/kernel/context.h"
#include "base/kernel/error.h"

namespace zolvex::generation {

// Results without a file store are inlined only up to this size.
inline constexpr int64_t kInlineVideoFileMaxBytes = int64_t{64} << 20;

Status ValidateVideoArtifact(std::string_view bytes, std::string_view declared);

// The call's resource port stores generated videos and the call names its
// user and task.
bool HasGeneratedVideoFileStore(const Context& ctx);

// Checks the file at `path` and stores it under "<task id>:<slot>" for the
// call's user: {"url", "storageKey", "resourceId", "bytes", "mimeType",
// "width", "height", "durationMs" (only when positive)}. Without a store a
// file up to 64 MiB comes back as {"dataUrl", "mimeType"}. A failed store
// is a VideoPersistError. The caller removes the file afterwards.
zolvex::Result<boost::json::object> PersistDownloadedVideoFile(const Context& ctx,
                                                               std::string_view path,
                                                               std::string_view content_type,
                                                               std::string_view slot);

}  // namespace zolvex::generation
