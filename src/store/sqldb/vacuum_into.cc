/*
 * Takes a whole-database copy under a temporary name, syncs it and publishes it, and recognises
 * such temporary names again later. Both halves rest on the same two constants, so a change to the
 * name pattern has to reach them together.
 */
#include "store/sqldb/vacuum_into.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/kernel/files.h"

namespace zolvex::sqldb {
namespace {

constexpr std::string_view kTemporaryMark = ".tmp-";
constexpr size_t kTemporaryRandom = 6;  // the XXXXXX mkostemp fills

}  // namespace

Status VacuumInto(Conn& conn, const std::filesystem::path& target) {
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  std::string name = (dir / ("." + target.filename().string() + std::string(kTemporaryMark) +
                             std::string(kTemporaryRandom, 'X')))
                         .string();
  // mkostemp creates the file 0600; VACUUM INTO accepts an empty file.
  int fd = ::mkostemp(name.data(), O_CLOEXEC);
  if (fd < 0) return Fail(Error::Errno("create backup in " + dir.string()));
  ::close(fd);
  std::filesystem::path tmp = name;
  // Removes the temporary file before passing the error on.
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
  // Syncing the folder makes the new name itself durable.
  return SyncDir(dir);
}

// Works from the end inwards: .a.db.tmp-Ab12Cd-wal loses -wal, the six random characters, .tmp-
// and the leading dot, giving a.db. The result points into the caller's text, which must outlive
// it.
std::optional<std::string_view> VacuumTemporaryTarget(std::string_view name) {
  for (std::string_view journal : {"-journal", "-wal", "-shm"}) {
    if (name.ends_with(journal)) {
      name.remove_suffix(journal.size());
      break;
    }
  }
  // The least length is 1 + 5 + 6 = 12, which keeps the cuts below within the name.
  if (!name.starts_with('.') || name.size() < 1 + kTemporaryMark.size() + kTemporaryRandom) {
    return std::nullopt;
  }
  std::string_view random = name.substr(name.size() - kTemporaryRandom);
  for (char c : random) {
    bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alnum) return std::nullopt;
  }
  name.remove_suffix(kTemporaryRandom);
  if (!name.ends_with(kTemporaryMark)) return std::nullopt;
  name.remove_suffix(kTemporaryMark.size());
  name.remove_prefix(1);
  // A name such as ..tmp-Ab12Cd has nothing left here.
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace zolvex::sqldb
