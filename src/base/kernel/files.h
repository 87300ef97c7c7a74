// File helpers shared by every package.
//
// WriteFileAtomic is the one way a file is replaced: the bytes go to a
// temporary file in the target's folder, which is flushed, given its mode and
// renamed over the target, and then the folder is flushed. A crash at any
// point leaves either the old file or the new one, never a mix; at worst a
// stray ".tmp-" file remains beside it.
//
// All functions are safe from any thread; concurrent writers of one path
// each leave a whole file and the last rename wins.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/kernel/error.h"

namespace zolvex {

namespace fs = std::filesystem;

struct AtomicWriteOptions {
  mode_t mode = 0644;
  bool sync = true;  // fsync the file and its folder
};

Status WriteFileAtomic(const fs::path& path, std::string_view data,
                       const AtomicWriteOptions& options = {});

// A new file created exclusively in `dir` (O_EXCL | O_NOFOLLOW, so an
// existing name or a planted link is never opened) with mode `mode`, named
// after `pattern` with its last "*" replaced by a random part (appended when
// the pattern has none). The caller owns `fd` and closes it.
struct CreatedTempFile {
  int fd = -1;
  fs::path path;
};
Result<CreatedTempFile> CreateTempFile(const fs::path& dir, std::string_view pattern,
                                       mode_t mode = 0600);

Result<std::string> ReadFile(const fs::path& path);
// Fills buf[0, size) from `fd` at `offset` (pread, retried on EINTR and
// after a short read); false on an error or an end of file before it is
// full.
bool ReadFullyAt(int fd, char* buf, size_t size, int64_t offset);
// Reads at most `limit` bytes; longer files fail with kErrFileTooLarge.
Result<std::string> ReadFileLimited(const fs::path& path, size_t limit);
inline const Error kErrFileTooLarge = Error::New("file too large");

// Creates the folder and its parents; the last one gets `mode` when it is
// created here (existing folders keep theirs).
Status MakeDirs(const fs::path& dir, mode_t mode = 0755);
// Creates the folder 0700, or tightens an existing one to 0700.
Status MakePrivateDir(const fs::path& dir);
// fsync of a folder; EINVAL (file systems that cannot) counts as success.
Status SyncDir(const fs::path& dir);

// Publishes the finished file `tmp` under `path` without replacing an
// existing file: renameat2 with RENAME_NOREPLACE, or a hard link where the
// file system has no such rename (NFS). False when `path` already exists;
// `tmp` is gone either way.
Result<bool> PublishNoReplace(const fs::path& tmp, const fs::path& path);

// True when the path exists (without following a final symbolic link).
bool PathExists(const fs::path& path);

}  // namespace zolvex
