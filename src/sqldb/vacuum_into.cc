/*
 * Writes a compact copy of the database to a temporary file beside the target, flushes it to disk,
 * publishes it under the target name without replacing an existing file, and last syncs the folder
 * so that the new name survives a crash.
 */
#include "sqldb/vacuum_into.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "kernel/files.h"

namespace zolvex::sqldb {

Status VacuumInto(Conn& conn, const std::filesystem::path& target) {
  std::filesystem::path dir = target.parent_path();
  // A bare file name has no parent path.
  if (dir.empty()) dir = ".";
  std::string name = (dir / ("." + target.filename().string() + ".tmp-XXXXXX")).string();
  // mkostemp creates the file 0600; VACUUM INTO accepts an empty file.
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return Fail(Error::Errno("create backup in " + dir.string()));
  ::close(fd);
  std::filesystem::path tmp = name;
  auto fail = [&](Error e) -> Status {
    ::unlink(tmp.c_str());
    return Fail(std::move(e));
  };
  // The path is bound, never spliced into the statement.
  if (auto r = conn.Exec("VACUUM INTO ?", {tmp.string()}); !r) return fail(r.error());
  fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(Error::Errno("open backup " + tmp.string()));
  int rc = ::fsync(fd);
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail(Error::FromErrno(err, "sync backup " + tmp.string()));
  ZX_ASSIGN_OR_RETURN(bool published, PublishNoReplace(tmp, target));
  if (!published) return Fail(Error::FromErrno(EEXIST, "create backup " + target.string()));
  return SyncDir(dir);
}

}  // namespace zolvex::sqldb
