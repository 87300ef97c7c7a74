// Bringing the workspace database to the current schema version, or
// refusing it.
//
// Numbered migrations (1-6 and 8-39; there is no 7) run in order. Each runs
// in one transaction together with its row in the ledger
// `local_schema_migrations`, so a run stopped between migrations resumes at
// the first missing version and one stopped inside a migration leaves that
// migration undone. A database whose ledger is above the current version
// is refused and left untouched. Before the one destructive migration
// (version 2, which drops the retired hosted tables) the file is copied to
// `backups/before-schema-v2-<UTC time>Z.db` beside it. Every run ends with
// the reconciled schema check.
//
// Threading: MigrateLocalSchema runs once at start-up, on the handle, before
// any service uses it; it takes the connection for one migration at a time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "base/kernel/logger.h"
#include "store/database/schema_check.h"
#include "store/sqldb/db.h"
#include "store/sqldb/record.h"

namespace zolvex::database {

struct LocalMigration {
  int64_t version = 0;
  std::string name;
  bool destructive = false;
  // Runs on the migration's transaction.
  std::function<Status(sqldb::Conn& tx, const Clock& clock)> apply;
};

// The migrations in order of application.
const std::vector<LocalMigration>& CanonicalLocalMigrations();

// Every record table of the workspace, in the order migration 1 brings
// them to their tables (the ledger is not among them).
const std::vector<const sqldb::TableDef*>& LocalModels();

// Where a run reports its progress to a watcher (the tests stop a process
// there).
enum class MigrationPoint {
  kBeforeCommit,  // the migration and its ledger row are written, not committed
  kCommitted,
};

struct MigrateOptions {
  const Clock* clock = &RealClock();
  std::function<void(int64_t version, MigrationPoint point)> on_progress;
  // Legacy rows a conversion left out.
  Logger log;
};

Status MigrateLocalSchema(sqldb::Db& db, const MigrateOptions& options = {});

// The ledger by version; empty without a ledger table.
Result<std::vector<LocalSchemaMigration>> ListSchemaMigrations(sqldb::Conn& conn);
// Fails when a row of the snapshot is missing or changed.
Status AssertLedgerImmutable(sqldb::Conn& conn, const std::vector<LocalSchemaMigration>& snapshot);
// Copies the database into `backups` beside it when there is legacy data
// to destroy; runs outside any transaction.
Status BackupBeforeDestructiveMigration(sqldb::Db& db, int64_t version, const Clock& clock);
// Removes from `data_dir`/backups what a backup killed part way leaves:
// the hidden temporary ".before-schema-v2-<stamp>.db.tmp-XXXXXX" and
// SQLite's journal files of it (its name with "-journal", "-wal" or
// "-shm"). Only regular files of exactly those names go; finished backups,
// links and every other name stay. Best effort: a file that cannot be
// removed is left, since it only takes space.
void SweepBackupTemporaries(const std::filesystem::path& data_dir);
// Migration 9: checks keys, repeats migration 8 and rebuilds wrongly
// defined indexes.
Status RepairProductAgentContracts(sqldb::Conn& conn);

}  // namespace zolvex::database
