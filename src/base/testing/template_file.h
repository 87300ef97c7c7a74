// CopyOfTemplate gives a test its own copy of a file that is costly to make
// (a database with every table, say): the file is made once per process by
// `make`, kept in a private folder until the process ends, and copied for
// each caller. Safe to call from several threads; `make` runs once per key.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "base/kernel/error.h"

namespace zolvex::testing {

// Copies the template named `key` to `dest` (which must not exist), making
// the template first with `make(path)` if this process has not made it yet.
// A failed `make` is reported to every caller with that key.
Status CopyOfTemplate(std::string_view key,
                      const std::function<Status(const std::filesystem::path&)>& make,
                      const std::filesystem::path& dest);

}  // namespace zolvex::testing
