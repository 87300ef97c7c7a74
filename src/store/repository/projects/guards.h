// The guard and revision rule of every write that changes a project's
// production data, and the storage errors of the project store.
//
// A guarded write is one transaction (Repository::Transaction) that first
// loads the caller's project (owned, and for most writes not archived),
// then writes, and last raises the project's revision by exactly one:
// unconditionally, or by compare-and-set on a revision the caller read, so
// that a writer that let the user edit a stale state fails instead of
// overwriting the newer one. A write that rolls back leaves the revision
// where it was.
//
// The ...Tx functions run on the repository bound to the caller's
// transaction and never begin or end one themselves.
//
// Threading contract: free functions; a transaction-bound repository
// belongs to the thread running its transaction.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "store/model/project_records.h"
#include "store/repository/core/repository.h"
#include "store/repository/core/store_errors.h"
#include "store/sqldb/query.h"

namespace zolvex::repository {

// A compare-and-set matched no row: the project's revision, a workflow
// instance's, a shot's current revision or a character's primary version.
inline const Error kErrProjectRevisionChanged = Error::New("project revision changed");
// A storyboard replacement was given no expected project revision.
inline const Error kErrExpectedRevisionRequired = Error::New("expected revision required");
inline const Error kErrProjectArchived = Error::New("project is archived");
inline const Error kErrProjectAssetStillReferenced = Error::New("project asset still referenced");
inline const Error kErrProjectAssetFolderNotEmpty = Error::New("project asset folder is not empty");
// Tasks of the project or of its canvases are queued or running.
inline const Error kErrProjectHasActiveTasks = Error::New("project has active tasks");
// A chapter's shots no longer match what the caller read.
inline const Error kErrProjectUnitShotsChanged = Error::New("project unit shots changed");

// Only the exact word counts: an empty or unknown status is active.
inline constexpr std::string_view kProjectStatusActive = "active";
inline constexpr std::string_view kProjectStatusArchived = "archived";

// The user's project; kErrNotFound when missing or another user's.
Result<model::Project> OwnedProjectTx(const Repository& tx, std::string_view user_id,
                                      std::string_view project_id);
// OwnedProjectTx, then kErrProjectArchived for an archived project.
Result<model::Project> RequireActiveProjectTx(const Repository& tx, std::string_view user_id,
                                              std::string_view project_id);
// revision = revision + 1 and updated_at = at; kErrNotFound unless exactly
// one row changed.
Status BumpProjectRevisionTx(const Repository& tx, std::string_view project_id, TimePoint at);
// revision = expected + 1 where the revision is still `expected` (never the
// stored value plus one, so a mismatch cannot skip a revision);
// kErrProjectRevisionChanged unless exactly one row changed.
Status BumpProjectRevisionCASTx(const Repository& tx, std::string_view project_id,
                                int64_t expected_revision, TimePoint at);
// The compare-and-set condition on a nullable reference column: equal to
// `expected` (untrimmed) when it is not blank, else null or empty.
sqldb::Cond WhereExpectedPointer(std::string_view column, std::string_view expected);

// Inserts the records in statements of at most 100 rows each.
template <sqldb::Record T>
Status InsertBatched(const Repository& repo, std::span<const T> records);

// The type-erased half of InsertBatched.
Status InsertRecordsBatched(const Repository& repo, const sqldb::TableDef& table, const void* first,
                            size_t count, size_t stride);

template <sqldb::Record T>
Status InsertBatched(const Repository& repo, std::span<const T> records) {
  if (records.empty()) return Ok();
  return InsertRecordsBatched(repo, T::Table(), records.data(), records.size(), sizeof(T));
}

}  // namespace zolvex::repository
