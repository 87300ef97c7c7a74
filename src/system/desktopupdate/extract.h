// Unpacking an update archive into a private folder by strict rules: every
// member is planned from the central directory before anything is written
// (names, links, repeated paths, declared sizes and their total), then each
// file is created exclusively beneath the destination and its real bytes are
// counted against what it declared. A tree that holds a link afterwards is
// refused.
//
// Nothing is removed on failure; the caller removes the destination.
// Plain functions on the caller's thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <set>
#include <string>

#include "base/kernel/context.h"
#include "base/kernel/error.h"

namespace zolvex::ziparchive {
class EntryReader;
}

namespace zolvex::desktopupdate {

// What an archive and the files it makes may hold. A member limit of 0 or
// less stands for the defaults, all three together.
struct ArchiveLimits {
  int64_t members = 50000;
  int64_t per_file = int64_t{1073741824};
  int64_t total = int64_t{2147483648};

  ArchiveLimits Effective() const { return members > 0 ? *this : ArchiveLimits{}; }
};

// Files done, files in all (folders are not counted).
using ExtractProgress = std::function<void(int64_t done, int64_t total)>;

// kErrInvalidArchive, with what was wrong kept for the log.
Error InvalidArchiveBecause(const Error& cause);
// A refusal of the package itself (a link, a repeated path): its own text,
// matched as kErrInvalidArchive.
Error DamagedArchive(const char* text);

// The copy buffer of every archive copy.
inline constexpr size_t kCopyBufferBytes = 65536;

Status ExtractSecureZipWithProgress(const Context& ctx, const std::filesystem::path& archive,
                                    const std::filesystem::path& destination,
                                    const ArchiveLimits& limits, const ExtractProgress& progress);

// Reads an entry and fails with the context's error once it has ended,
// so a copy stops within one buffer of a cancellation.
class ContextReader {
 public:
  ContextReader(const Context& ctx, ziparchive::EntryReader& entry) : ctx_(ctx), entry_(entry) {}
  Result<size_t> Read(char* buf, size_t cap);

 private:
  const Context& ctx_;
  ziparchive::EntryReader& entry_;
};

// The folder `rel` below root and the parents it needs, each made 0755;
// folders made before are remembered in `made` and not made again. An
// existing entry in the way must be a folder (never a link).
Status MakeFolders(const std::filesystem::path& root, const std::filesystem::path& rel,
                   std::set<std::string>& made);

// Creates `path` 0700 (its parents as needed) unless it is a folder already,
// and gives it as an absolute path.
Result<std::filesystem::path> PrepareDestination(const std::filesystem::path& path);

// Every entry below root, the root included; a link anywhere gives
// "更新包不能包含符号链接".
Status RefuseLinks(const std::filesystem::path& root);

// Creates the file exclusively, never through a link, with exactly the
// given permission bits.
Result<int> CreateExclusive(const std::filesystem::path& path, uint32_t mode);

}  // namespace zolvex::desktopupdate
