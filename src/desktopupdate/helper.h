// The update helper's entry: the first thing the desktop program looks at.
// A program started with "--zolvex-update-helper <request file>" is the
// helper that replaces an installed version after the program has quit.
// That replacement has no form on Linux yet (a program built from source
// or installed by the package manager is updated by its builder), so a
// request file answers NotBuilt; a missing request file is the helper's
// own preparation failure.
//
// Stateless; any thread.
#pragma once

#include <string>
#include <vector>

#include "kernel/error.h"
#include "kernel/not_built.h"

namespace zolvex::desktopupdate {

inline constexpr char kUpdateHelperFlag[] = "--zolvex-update-helper";
inline constexpr char kMissingRequestFile[] = "缺少更新请求文件";
inline const Error kErrUpdateHelperNotAvailable = NotBuilt("更新安装助手");

struct HelperOutcome {
  bool handled = false;
  Status status;
};

// `argv` is the whole command line, program name included. Not handled
// unless an argument is exactly kUpdateHelperFlag, wherever it stands.
HelperOutcome HandleHelperCommand(const std::vector<std::string>& argv);

}  // namespace zolvex::desktopupdate
