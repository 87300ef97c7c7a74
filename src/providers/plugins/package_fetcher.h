// The port through which an install turns a source into an installed
// package folder: (context, spec, registry base address, staging folder) to
// the installed package's own folder. The program binds it to npm
// (NpmPackageFetcher, market_fetch.h).
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/kernel/context.h"
#include "base/kernel/error.h"

namespace zolvex::plugins {

using PackageFetcher = std::function<Result<std::filesystem::path>(
    const Context& ctx, std::string_view spec, std::string_view registry,
    const std::filesystem::path& staging)>;

}  // namespace zolvex::plugins
