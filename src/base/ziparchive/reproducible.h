// Reproducible ZIP archives: the same files always give the same bytes, so
// a digest of an archive made on one run can be confirmed against the one
// made on the next (an upload rebuilds the archive its user confirmed).
//
// Entries follow the byte order of their names; every entry is Deflate at
// one fixed level, carries zero DOS date and time fields and no extra
// fields, and records Unix as its creator with mode 0100600. Sizes and
// CRC-32 go into the local headers (no data descriptors). Names beyond
// ASCII are marked UTF-8. An archive of more than 65,534 entries ends with
// ZIP64 end records; entries and the archive itself stay below 4 GiB.
//
// Pure; safe from any thread. The bytes depend on the zlib build only
// through its Deflate output, which is stable for a given zlib version.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "base/kernel/error.h"

namespace zolvex::ziparchive {

struct FileEntry {
  std::string_view name;
  std::string_view bytes;
};

// The archive of the entries, in any order given. A name Writer would
// refuse (kErrInvalidEntryName), a name given twice, or an entry or archive
// of 4 GiB or more fails.
Result<std::string> ReproducibleArchive(std::span<const FileEntry> entries);

}  // namespace zolvex::ziparchive
