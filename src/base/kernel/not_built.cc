/*
 * Puts the shared sentinel at the end of a 503 AppError's chain, so both can be found later.
 */
#include "base/kernel/not_built.h"

#include <string>

#include "base/kernel/app_error.h"

namespace zolvex {

Error NotBuilt(std::string_view what) {
  AppError e = WrapAppError(503, std::string(what) + "暂不可用：当前版本尚未接入",
                            Error::Wrap(std::string(what), kErrNotBuilt));
  e.reason = "not_available";
  return e.ToError();
}

}  // namespace zolvex
