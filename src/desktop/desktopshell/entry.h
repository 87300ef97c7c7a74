// What one start of the desktop program does before any window: screening
// of the command line, the choice of the workspace data folder and the
// process temporary folder inside it.
//
// The program serves four roles in a fixed order: the update helper
// (system/desktopupdate/helper.h), the headless harness (harness.h), a refusal of command lines
// meant for the command-line program, and the window on one workspace. Free functions; the start-up
// temporary folder is captured once, before the program changes TMPDIR.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/env.h"
#include "base/kernel/environment_names.h"
#include "base/kernel/error.h"

namespace zolvex::desktopshell {

inline constexpr char kDataDirRefusal[] = "--data-dir 需要明确的绝对目录";
inline constexpr char kCliHint[] =
    "此程序是 Zolvex 桌面应用。CLI/MCP 请使用 zolvex 命令行程序；在 Zolvex "
    "设置中重新复制客户端配置";
inline constexpr char kAttachOnlyRefusal[] = "--harness-attach-only 需要同时指定 --harness-runtime";

// The arguments after the program name; the first refusal, or success. A
// "zolvex:" argument must be a skill link that SkillLinkRoute accepts.
Status ValidateDesktopArgs(const std::vector<std::string>& args);

// Trimmed and cleaned; absolute and not the root folder.
Result<std::string> ExplicitDesktopDataDir(std::string_view text);

struct DesktopStorage {
  std::string data_dir;
  // The default storage root when the folder was chosen through it.
  std::string storage_root;
};

// "--data-dir", then the environment variable, then the default root and
// its pointer file.
Result<DesktopStorage> ResolveDesktopStorage(const std::vector<std::string>& args,
                                             const EnvLookup& env);
// The default root when `folder` is the one its pointer names, else "".
std::string MatchingDefaultStorageRoot(std::string_view folder, const EnvLookup& env);

// Makes "<data>/cache/tmp" (0700), makes it the process temporary folder
// (base/kernel/temp_folder.h) and points TMPDIR, TEMP and TMP at it. Call
// before any thread starts: setenv is not safe beside other threads.
Status ConfigureDesktopTemp(std::string_view data_dir);
// The same for a workspace that moved while threads run: the folder is
// made first, then the process temporary folder follows; the environment
// is left as it is.
Status SwitchDesktopTemp(std::string_view data_dir);

// Captures the temporary folder the process was started with; idempotent.
void CaptureStartupTempDir();
// The captured folder, or the current system temporary folder when blank.
std::string SystemTempDir();

}  // namespace zolvex::desktopshell
