/*
 * Builds the agent host's refusals from a reason word and reads that word back from an error
 * chain, so callers branch on the reason.
 */
#include "agents/assistantruntime/host_error.h"

namespace zolvex::assistantruntime {

std::string HostError::Text() const {
  if (reason.empty()) return code + ": " + message;
  return code + ": " + message + " (" + reason + ")";
}

Error NewHostError(std::string_view reason) {
  HostError e;
  e.code = "invalid_argument";
  e.reason = std::string(reason);
  if (reason == kHostStopping) {
    e.message = "应用正在退出，不能启动助手宿主";
  } else if (reason == kHostUnreachable) {
    e.message = "内置创作助手宿主未运行";
  } else {
    // kEmptyHostCommand, like an unknown reason, gets this message too.
    e.message = "未配置宿主启动命令";
  }
  // Taken first, because e is moved from below.
  std::string text = e.Text();
  return Error::WithDetail(std::move(e), std::move(text));
}

std::string HostErrorReason(const Error& error) {
  const HostError* e = error.As<HostError>();
  return e == nullptr ? std::string() : e->reason;
}

}  // namespace zolvex::assistantruntime
