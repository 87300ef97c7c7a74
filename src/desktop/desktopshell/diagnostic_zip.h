// Diagnostic bundles written into the user's Downloads folder under a name
// that never replaces a file: "<name>", then "<stem>-2<ext>" up to
// "<stem>-100<ext>". The bytes go once into a private temporary file
// (".zolvex-diag-XXXXXX.tmp", 0600) in that folder, which is then linked
// under the first free name; a folder without hard links takes the same
// names by exclusive creation instead.
//
// Stateless; any thread.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/kernel/error.h"

namespace zolvex::desktopshell {

inline constexpr char kDiagnosticZipStem[] = "zolvex-diagnostics";
inline constexpr int kMaxDiagnosticZipNames = 100;

// The page's name made safe (fallback "zolvex-diagnostics"), with ".zip"
// appended unless it ends so in any letter case.
std::string SanitizeDiagnosticZipName(std::string_view name);

// The n-th name tried: the name for n = 1, else "<stem>-<n><ext>".
std::string NumberedDiagnosticZipName(std::string_view name, int n);

// Links `from` as `to`: 0 or an errno value. Tests fail it to take the
// exclusive-creation road.
using DiagnosticZipLink = std::function<int(const char* from, const char* to)>;

// The path written: "下载目录无效" (blank or relative folder), "下载目录不存在",
// "下载目录中同名诊断包过多", or the system's error of writing.
Result<std::string> WriteUniqueDiagnosticZip(std::string_view folder, std::string_view name,
                                             std::string_view bytes,
                                             const DiagnosticZipLink& link = {});

}  // namespace zolvex::desktopshell
