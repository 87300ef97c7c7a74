// Readable sequential identifiers: a prefix, "_" and a counter of at least
// six digits (ATTEMPT_000042), allocated from the named counters of
// `id_sequences` (row "id:" + prefix).
//
// Threading contract: as Repository. Allocation runs in a transaction on the
// repository's handle (a savepoint inside a plain transaction, whose rollback
// then gives the number back); never call it on a repository bound to an
// immediate transaction.
#pragma once

#include <string>
#include <string_view>

#include "base/kernel/error.h"
#include "store/repository/core/repository.h"

namespace zolvex::repository {

inline const Error kErrInvalidIDPrefix = Error::New("invalid id prefix");

// The prefix is trimmed and upper-cased (ASCII letters); it must then be 1
// to 16 bytes.
Result<std::string> NextPrefixedID(const Repository& repo, std::string_view prefix);

}  // namespace zolvex::repository
