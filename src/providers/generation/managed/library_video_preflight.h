// The library video check of the managed media tools (upscale, smart
// erase): before such a task is submitted its one source video must fit
// the tool's video limit and the workspace's per-file limit for generated
// resources, since the result comes back at about the same size. The size
// comes from the record, from the open file's status, or by counting the
// stream; a probe copies the source into a private temporary folder that
// never outlives the call.
//
// Every refusal is a PreparationUserError with a reason and an action.
// Safe from any thread; each call works on its own files.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "base/platform/payload_reader.h"
#include "media/mediatools/probe.h"
#include "providers/generation/types.h"

namespace zolvex::generation {

// Optional on a resource body: the open file behind it, measured by its
// status instead of being read.
class OpenFileBody {
 public:
  virtual ~OpenFileBody() = default;
  virtual int FileDescriptor() const = 0;
};

// "视频大小超过本机单个生成资源上限 <limit>".
Error VideoDeliveryLimitError(int64_t limit);
Status ValidateOwnedVideoSize(int64_t size, int64_t tool_limit, int64_t local_limit);
// Checks the library video of `media` and fills its Bytes.
Status PreflightOwnedVideoDelivery(const Context& ctx, std::string_view user_id, Media& media,
                                   int64_t tool_limit, int64_t local_limit);

struct OwnedVideoProbe {
  int64_t bytes = 0;  // copied
  mediatools::MediaMetadata metadata;
  Status status;
};
// Copies at most the tool limit plus one byte of `stream` into a private
// folder, probes the copy with the media tools and removes the folder; the
// stream is always closed.
OwnedVideoProbe StreamProbeOwnedVideo(const Context& ctx,
                                      std::unique_ptr<platform::PayloadReader> stream,
                                      int64_t tool_limit,
                                      const mediatools::ToolEnvironment& where = {});

}  // namespace zolvex::generation
