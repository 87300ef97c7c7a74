// Copies of a whole database file, taken with VACUUM INTO.
//
// The copy is written under a temporary name in the target's folder
// (".<name>.tmp-XXXXXX", owner-only from the start), flushed, and only then
// published under the target's name without replacing anything there. A
// process killed part way leaves at most the temporary file: a file under a
// backup's name is always a whole copy, and an earlier backup of the same
// name is never overwritten.
//
// Threading: runs on the Conn given, like any statement.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

#include "base/kernel/error.h"
#include "store/sqldb/db.h"

namespace zolvex::sqldb {

// The target's folder must exist. Fails (EEXIST) when the target exists.
Status VacuumInto(Conn& conn, const std::filesystem::path& target);

// The target's file name when `name` is the temporary of a VacuumInto that
// never finished, or one of the journals SQLite gives it ("-journal",
// "-wal", "-shm"); nullopt for any other name.
std::optional<std::string_view> VacuumTemporaryTarget(std::string_view name);

}  // namespace zolvex::sqldb
