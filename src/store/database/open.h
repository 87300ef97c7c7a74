// Opening the workspace database: the one SQLite file `vexilane.db` in the
// workspace data folder, with fixed connection settings (busy timeout
// 5000 ms, WAL journal, foreign keys on, synchronous NORMAL), and the
// statement log on standard output.
//
// The handle Open returns is the only database handle of the process; it
// owns the one connection and serialises every statement on it (see
// store/sqldb/db.h). Open is called once, by the composition root, before any
// service exists; the handle is one connection by construction, so there is
// no pool to configure.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "base/kernel/error.h"
#include "store/sqldb/db.h"
#include "store/sqldb/statement_log.h"

namespace zolvex::database {

inline constexpr char kDatabaseFileName[] = "vexilane.db";

// Opens the workspace database.
//  - driver: trimmed and lower-cased, empty meaning "sqlite"; anything else
//    fails with "不支持的数据库驱动：<driver>" and creates nothing.
//  - address: trimmed; when not empty it is the SQLite file name or "file:"
//    URI, used as given with its own settings (only foreign keys are
//    switched on), and the data folder is left alone.
//  - data_dir: with an empty address, created (0700, parents included) and
//    given `vexilane.db` (created 0600) opened with the fixed settings. An
//    existing file (and its -wal and -shm) of this user with another mode
//    is set to 0600; files of other users are left alone, never refused.
//    Hidden temporaries a killed backup left in its `backups` folder are
//    removed (see SweepBackupTemporaries).
// The workspace file's log is checkpointed in the background
// (sqldb::Db::CheckpointInBackground). The connection is checked before
// returning; failures of the file system or of SQLite are returned
// unchanged.
Result<std::unique_ptr<sqldb::Db>> Open(
    std::string_view driver, std::string_view address, const std::filesystem::path& data_dir,
    std::shared_ptr<sqldb::StatementLog> log = sqldb::StdoutStatementLog());

}  // namespace zolvex::database
