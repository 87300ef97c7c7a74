// The user-facing refusals of the canvas service, with the code equal to
// the status.
#pragma once

#include <string>

#include "base/kernel/app_error.h"

namespace zolvex::canvas {

inline AppError CanvasError(int status, std::string reason, std::string message) {
  AppError e;
  e.status = status;
  e.code = status;
  e.reason = std::move(reason);
  e.message = std::move(message);
  return e;
}
inline AppError InvalidArgument(std::string message) {
  return CanvasError(400, "invalid_argument", std::move(message));
}
inline AppError Conflict(std::string message) {
  return CanvasError(409, "conflict", std::move(message));
}
inline AppError NotFoundError(std::string message) {
  return CanvasError(404, "not_found", std::move(message));
}

inline constexpr char kStaleMessage[] =
    "云端画布已有更新，已停止覆盖；请保留本地草稿并加载最新版本";
// A server-side write without the revision its caller read.
inline constexpr char kRevisionRequiredMessage[] = "写操作必须带上读取时的 expectedRevision";
inline constexpr char kBadDocumentMessage[] = "画布数据格式错误";
inline constexpr char kFolderMissingMessage[] = "画布文件夹不存在";

}  // namespace zolvex::canvas
