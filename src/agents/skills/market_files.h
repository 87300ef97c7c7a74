// The private JSON files of the market folder (the sign-in and the
// publication plans): written whole through a temporary file made
// owner-only before anything goes into it, read back only from an
// owner-only regular file of at most 1 MiB that was opened without
// following a link. Private to the package.
#pragma once

#include <boost/json/fwd.hpp>
#include <filesystem>
#include <string_view>

#include "base/kernel/app_error.h"
#include "base/kernel/error.h"

namespace zolvex::skills {

inline constexpr int64_t kMarketFileLimit = 1048576;

// A refusal with its own reason word.
inline Error MarketAppError(int status, std::string_view reason, std::string_view message) {
  AppError e = NewAppError(status, std::string(message));
  e.reason = std::string(reason);
  return e.ToError();
}

Status WriteMarketJSON(const std::filesystem::path& path, const boost::json::value& value);
Result<boost::json::value> ReadMarketJSON(const std::filesystem::path& path);
// Creates every missing folder of dir with mode 0700.
Status MakeMarketDirs(const std::filesystem::path& dir);

}  // namespace zolvex::skills
