// What a workspace move leaves behind when the program dies during it, and
// how the next start or move clears it.
//
// Before a move makes its hidden copy folder ".zolvex-migrate-<hex>" beside
// the target, it writes "storage-move.json" into the storage root (source,
// target, copy folder and a random token); the copy folder's first entry is
// the marker ".zolvex-move" holding the source and the same token. The
// marker rides along when the copy is renamed into place, and goes once the
// pointer names the new folder.
//
// A folder is removed only when it is exactly the recorded copy folder and
// holds this move's marker (or nothing at all), so a user's folder is never
// removed on a guess. A whole copy renamed into place but never switched to
// is kept: a later move there is refused with a text that names it.
//
// Free functions; the caller serialises moves and holds, or passes the
// opener of, the source folder's workspace lock.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/kernel/error.h"
#include "system/desktopstorage/storage.h"

namespace zolvex::desktopstorage {

inline constexpr char kMoveRecordFile[] = "storage-move.json";
inline constexpr char kMoveMarkerFile[] = ".zolvex-move";
inline constexpr char kMoveCopyPrefix[] = ".zolvex-migrate-";

struct MoveRecord {
  std::string source;
  std::string target;
  std::string staging;  // the hidden copy folder beside the target
  std::string token;
};

// Writes the record into `root`, then makes the copy folder (0700, never an
// existing one) with its marker. The copy folder's path.
Result<std::string> BeginRecordedCopy(std::string_view root, std::string_view source,
                                      std::string_view target);

// The source named by the marker at the top of `folder`, when it holds one.
std::optional<std::string> LeftoverCopySource(std::string_view folder);

// The refusal of a target that is not empty; it names the copy an earlier
// move left there.
Error NotEmptyRefusal(std::string_view target);

using MoveLockOpener = std::function<Result<LockedFile>(const std::string& folder)>;

// Clears what the recorded move left, when it concerns `data_dir` (as its
// source or its target): the copy folder it made, the marker of a finished
// move in the folder now in use, and the record. `lock` opens the source's
// workspace lock (a refusal means a move may still run: nothing is
// touched); empty when the caller holds it. A line for the log, "" when
// there was nothing to do.
Result<std::string> RecoverInterruptedMove(std::string_view root, std::string_view data_dir,
                                           const MoveLockOpener& lock);

}  // namespace zolvex::desktopstorage
