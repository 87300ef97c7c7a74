// Asking a provider to stop a job it may still be running, and asking it
// afterwards whether the job stopped.
//
// Gemini operations are cancelled with a POST of "<name>:cancel" and read
// back with a GET of the operation; Volcengine Ark video tasks are deleted
// and read back by task id. The managed service's smart-erase and upscale
// jobs go through the ManagedMediaControl port the application gives;
// without one those calls fail with kErrManagedMediaControlUnavailable.
//
// A job id always lands in the request path, so one that could reach
// another resource (a query, a fragment, a backslash, a "." or ".."
// segment, a control character) is refused before anything is sent.
//
// Stateless; any thread may call these functions.
#pragma once

#include <string>
#include <string_view>

#include "base/kernel/context.h"
#include "base/kernel/error.h"
#include "providers/generation/types.h"

namespace zolvex::generation {

inline const Error kErrNoUsableJobID = Error::New("上游未返回任务 ID，无法发送取消请求");
inline const Error kErrCancelUnsupported = Error::New("当前上游协议不支持取消");
inline const Error kErrCancelQueryUnsupported = Error::New("当前上游协议不支持取消状态查询");
inline const Error kErrCancelReplyUnrecognised = Error::New("上游取消接口返回了无法识别的内容");
inline const Error kErrManagedMediaControlUnavailable =
    Error::New("托管媒体服务的取消与状态查询暂不可用");

// The managed media service's job control; bound by the application
// service once the managed client offers it.
class ManagedMediaControl {
 public:
  virtual ~ManagedMediaControl() = default;
  virtual Status CancelSubtitleErase(const Context& ctx, std::string_view job_id,
                                     const Config& config) const = 0;
  virtual Status CancelUpscale(const Context& ctx, std::string_view job_id,
                               const Config& config) const = 0;
  // The job's status word as the service reports it.
  virtual zolvex::Result<std::string> QuerySubtitleEraseStatus(const Context& ctx,
                                                               std::string_view job_id,
                                                               const Config& config) const = 0;
  virtual zolvex::Result<std::string> QueryUpscaleStatus(const Context& ctx,
                                                         std::string_view job_id,
                                                         const Config& config) const = 0;
};

// Recognised by the model id alone: erase ids after trimming, upscale ids
// exactly.
bool IsManagedEraseModel(std::string_view model_id);
bool IsManagedUpscaleModel(std::string_view model_id);

// The operation name without its leading slashes, or kErrNoUsableJobID when
// it is blank or could leave its place in the path.
zolvex::Result<std::string> GeminiOperationPath(std::string_view name);

Status CancelProviderTask(const Context& ctx, std::string_view job_id, const Config& config,
                          const ManagedMediaControl* managed = nullptr);
// DELETE of the channel base joined with `path` (default prefix "/v1"); an
// empty body or any JSON is success.
Status DeleteProviderTask(const Context& ctx, std::string_view path, const Config& config);

struct ProviderCancellationState {
  std::string state;            // "pending", "confirmed", "failed", "succeeded"
  std::string provider_status;  // the provider's own word
};
zolvex::Result<ProviderCancellationState> QueryProviderCancellation(
    const Context& ctx, std::string_view job_id, const Config& config,
    const ManagedMediaControl* managed = nullptr);

}  // namespace zolvex::generation
