// The page's calls of the shell through window.zolvexShell.call(name,
// args): arguments a JSON array in each method's order, bytes as base64
// text, the answer JSON. A failed method rejects the page's call with its
// error's text. Stateless; any thread (the window runs each call on a
// worker of its own).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/kernel/error.h"
#include "desktop/desktopshell/desktop_app.h"

namespace zolvex::desktopshell {

// nullopt when `name` is no method of the shell.
std::optional<Result<std::string>> CallDesktopShell(DesktopApp& app, std::string_view name,
                                                    std::string_view args_json);

}  // namespace zolvex::desktopshell
