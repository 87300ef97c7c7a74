// Archives of entries compressed ahead: each entry is deflated once into a
// PackedEntry, and an archive is put together from packed entries without
// compressing anything again. A caller that writes several archives of
// mostly the same entries (the diagnostic bundle, shrinking its evidence
// until it fits its cap) pays for each entry's compression once, and a
// tail of an entry (the evidence that is left after its oldest lines are
// dropped) reuses most of the entry's compressed blocks.
//
// An archive of entries from PackEntry is byte for byte the one Writer
// makes of the same entries with the default options: the same Deflate
// (zlib level 6, raw, window 15), the same headers and extra fields, the
// same fixed time. Entries, their sizes
// and the archive stay below 4 GiB (no ZIP64 records); PackEntry refuses a
// larger entry and WritePacked an archive that would outgrow the limit.
//
// PackEntry and WritePacked are plain functions, safe from any thread; a
// PackedEntry is an immutable value once made.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"

namespace zolvex::ziparchive {

struct PackedEntry {
  std::string name;
  std::string data;  // the raw Deflate stream
  uint32_t crc32 = 0;
  int64_t size = 0;  // of the entry's bytes before compression
};

// A name Writer would refuse (kErrInvalidEntryName), or bytes of 4 GiB or
// more, fail.
Result<PackedEntry> PackEntry(std::string_view name, std::string_view bytes);

// Where the Deflate blocks of a packed entry begin, found by reading its
// stream through once; what PackTail needs to reuse them.
struct DeflateBlocks {
  struct Start {
    uint64_t bit = 0;     // in the stream
    uint64_t offset = 0;  // bytes of the entry before the block
  };
  std::vector<Start> starts;  // every block but the first
  uint64_t end_bit = 0;       // just past the final block
  // The first block from which on no block is stored: stored blocks are
  // aligned to bytes of their stream and cannot be moved by a bit count.
  size_t movable_from = 0;
};
Result<DeflateBlocks> FindDeflateBlocks(const PackedEntry& entry);

// The entry `whole` would be if it held only its bytes from `from` on;
// `bytes` are the bytes `whole` was packed from. The blocks of `whole`
// that begin at least 32 KiB into that tail only refer to bytes of the
// tail, so they are taken as they are and only the start of the tail is
// compressed again (all of it when there is no such block). The stream
// is valid Deflate of those bytes for every reader, though not the one
// PackEntry makes of them.
Result<PackedEntry> PackTail(const PackedEntry& whole, const DeflateBlocks& blocks,
                             std::string_view bytes, size_t from);

// The archive's size for these entries in this order, without writing it.
int64_t PackedArchiveSize(std::span<const PackedEntry* const> entries);
// The archive of these entries in this order.
Result<std::string> WritePacked(std::span<const PackedEntry* const> entries);

}  // namespace zolvex::ziparchive
