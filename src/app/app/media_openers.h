// The media a transcription or a timeline render reads, opened by resource
// id as one user's own resources through the workspace's resource store,
// so a job can only reach the files of the user whose task it runs, and
// only through the jailed store.
//
// Openers hold a pointer to the resource store, which must outlive them;
// each may be used from the job's thread (one at a time).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "library/asset/body.h"
#include "library/asset/service.h"
#include "media/editing/renderer.h"

namespace zolvex::app {

inline constexpr char kUnreadableTranscribeMediaMessage[] = "无法读取待转写媒体，可能已被删除";

// The sources of a timeline render: the user's resources; any failure is
// "无法读取时间线引用的媒体，可能已被删除".
std::unique_ptr<editing::SourceOpener> NewRenderSourceOpener(asset::Service* resources,
                                                             std::string user_id);

struct TranscribeMedia {
  std::string mime_type;
  std::unique_ptr<asset::Body> body;
};

// The media of a transcription: the user's resource with its media type;
// any failure is "无法读取待转写媒体，可能已被删除".
class TranscribeMediaOpener {
 public:
  TranscribeMediaOpener(asset::Service* resources, std::string user_id)
      : resources_(resources), user_id_(std::move(user_id)) {}
  zolvex::Result<TranscribeMedia> Open(const Context& ctx, std::string_view resource_id);

 private:
  asset::Service* resources_;
  std::string user_id_;
};

}  // namespace zolvex::app
