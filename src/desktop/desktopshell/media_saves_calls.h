// The page's calls of the save methods through window.zolvexShell.call:
// arguments come as a JSON array in the methods' order, bytes as base64
// text, and the answer is JSON (a boolean, a token string or the batch
// result). Stateless; any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/kernel/error.h"
#include "desktop/desktopshell/media_saves.h"

namespace zolvex::desktopshell {

// nullopt when `name` is none of the save methods; otherwise the answer's
// JSON, or the error whose text rejects the page's call.
std::optional<Result<std::string>> CallMediaSaves(MediaSaves& saves, std::string_view name,
                                                  std::string_view args_json);

// The batch result in the page's keys (saved, failed, cancelled,
// directory, failures[{fileName, reason}]; empty ones left out).
std::string OwnedMediaBatchResultJson(const OwnedMediaBatchResult& r);

}  // namespace zolvex::desktopshell
