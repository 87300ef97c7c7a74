// Names and paths of files the desktop program saves outside the
// workspace. The page suggests every name (a save dialog's default, the
// items of a batch save, a clipboard copy, a diagnostic archive); these
// turn it into one that is safe on Windows as well, since saved files
// travel to other systems: no path parts, no forbidden characters, no
// device names, at most 180 bytes of UTF-8, never empty. They also build
// the numbered variants a batch save tries when a name is taken, and check
// a chosen destination path before any writer touches it.
//
// Pure functions apart from the one stat of SanitizeSaveDestination; any
// thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/kernel/error.h"

namespace zolvex::bootstrap {

inline constexpr char kDefaultSaveFileStem[] = "未命名媒体";
inline constexpr size_t kMaxSaveFileNameBytes = 180;

// The last path element of name, cleaned; falls back to fallback_stem
// (without its extension; kDefaultSaveFileStem when blank) where nothing
// usable is left.
std::string SanitizeSaveFileNameWithFallbackStem(std::string_view name,
                                                 std::string_view fallback_stem);

// Whether Windows would open a device for this name (CON, PRN, AUX, NUL,
// COM1-COM9, LPT1-LPT9, with any extension).
bool IsWindowsReservedDeviceName(std::string_view name);

// The name cut to kMaxSaveFileNameBytes at a character boundary, keeping
// its extension where it fits.
std::string LimitSaveFileName(std::string_view name, std::string_view fallback_stem);

// "<stem> (<n>)<ext>", shortened to fit.
std::string AppendUniqueSaveFileSuffix(std::string_view name, int n);

// The destination trimmed and cleaned lexically; "没有选择保存位置" when
// blank, "保存位置不能是文件夹" when a folder stands there. A path in a
// missing folder passes: the writer reports it when it creates its file.
Result<std::string> SanitizeSaveDestination(std::string_view path);

// The path trimmed and cleaned lexically: no repeated "/", no "." elements,
// ".." resolved where an element precedes it ("." when nothing is left).
std::string CleanSavePath(std::string_view path);

// The extension of a name ("" when the last "." is followed by a path
// separator or there is none), and the name without it.
std::string_view SaveFileExtension(std::string_view name);

}  // namespace zolvex::bootstrap
