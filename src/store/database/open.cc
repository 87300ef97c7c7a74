#include "store/database/open.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/kernel/files.h"
#include "base/kernel/text.h"
#include "base/kernel/utf8.h"
#include "store/database/migrate.h"
#include "store/database/schema_check.h"

namespace zolvex::database {
namespace {

// The settings of the workspace file; foreign keys are also switched on
// for a caller's own address. The page cache holds 32 MiB: a save of a
// canvas of megabytes walks the old document's overflow chain three times
// (see docs/database.md), and SQLite's 2 MiB let each walk read it from the
// file again. Debian builds SQLite to zero every freed page; a canvas save
// frees the old document's whole chain, and zeroing it wrote (and, inside a
// savepoint, journalled) as many pages again as the new document. FAST still
// clears deleted cells inside the pages a write touches anyway.
constexpr const char* kFileSettings[] = {
    "PRAGMA busy_timeout = 5000",  "PRAGMA journal_mode = WAL",  "PRAGMA foreign_keys = ON",
    "PRAGMA synchronous = NORMAL", "PRAGMA cache_size = -32768", "PRAGMA secure_delete = FAST",
};

// Creates the file owner-only before SQLite sees it; SQLite gives its -wal
// and -shm files the database file's mode. Files an older program left
// readable by others (0644) are tightened to 0600 when they belong to this
// user; files of another user are left as they are and not refused, since
// the data folder is already private. When this fails SQLite's own open
// reports the problem.
void MakeOwnerOnly(const std::filesystem::path& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::string name = path.string() + suffix;
    int flags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    int fd =
        *suffix == '\0' ? ::open(name.c_str(), flags | O_CREAT, 0600) : ::open(name.c_str(), flags);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
        (st.st_mode & 0777) != 0600) {
      (void)::fchmod(fd, 0600);
    }
    ::close(fd);
  }
}

}  // namespace

Result<std::unique_ptr<sqldb::Db>> Open(std::string_view driver, std::string_view address,
                                        const std::filesystem::path& data_dir,
                                        std::shared_ptr<sqldb::StatementLog> log) {
  std::string name = ToLowerAscii(TrimSpace(driver));
  if (name.empty()) name = "sqlite";
  if (name != "sqlite") return Fail("不支持的数据库驱动：" + name);

  std::string addr(TrimSpace(address));
  sqldb::OpenOptions options;
  options.log = std::move(log);
  std::span<const char* const> settings;
  if (addr.empty()) {
    ZX_RETURN_IF_ERROR(MakeDirs(data_dir, 0700));
    // A process killed while it copied the database leaves the partial
    // copy under a hidden name; nothing else ever removes it.
    SweepBackupTemporaries(data_dir);
    std::filesystem::path file = data_dir / kDatabaseFileName;
    MakeOwnerOnly(file);
    addr = file.string();
    settings = kFileSettings;
  } else {
    options.uri = addr.starts_with("file:");
    settings = std::span<const char* const>(kFileSettings + 2, 1);  // foreign keys
  }

  ZX_ASSIGN_OR_RETURN(std::unique_ptr<sqldb::Db> db, sqldb::Db::Open(addr, options));
  // Switching a rollback-journal file to WAL rewrites its header. A file
  // written by a newer program is refused by the migration and must come
  // out of that refusal exactly as it was, so its journal mode is left
  // alone; the ledger is read (a read writes nothing) before any switch.
  bool newer = false;
  if (settings.data() == kFileSettings) {
    auto version = CurrentSchemaVersion(*db);
    newer = version && *version > kCurrentSchemaVersion;
  }
  for (const char* pragma : settings) {
    if (newer && std::string_view(pragma).starts_with("PRAGMA journal_mode")) continue;
    auto r = db->Exec(pragma);
    if (!r) {
      (void)db->Close();
      return Fail(r.error());
    }
  }
  // Reads the file header, so a file that is not a database fails here.
  auto ping = db->QueryValue("SELECT count(*) FROM sqlite_master");
  if (!ping) {
    (void)db->Close();
    return Fail(ping.error());
  }
  // A canvas save writes megabytes, past the log's checkpoint limit: the
  // checkpoint that follows is taken off the save's path. When the file
  // cannot be opened a second time, SQLite keeps checkpointing inside the
  // commit as before, which loses nothing.
  if (settings.data() == kFileSettings && !newer) (void)db->CheckpointInBackground();
  return db;
}

}  // namespace zolvex::database
