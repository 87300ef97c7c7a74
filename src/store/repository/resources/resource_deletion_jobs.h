// The queue of stored objects still to be deleted after their resource rows
// are gone: `resource_deletion_jobs` is a durable outbox that the deletion
// worker drains. A job is claimed under a lease that lives in the row
// (`lease_owner`, `lease_expires_at`), then completed (the row is deleted)
// or put back to "pending" with a later attempt time chosen by the worker.
// A worker that crashes leaves only a lease that runs out; the next claim
// takes the job over and counts one more attempt.
//
// Every time compared or written comes from one reading of the
// repository's clock per call. Lease lengths and retry times belong to the
// caller.
//
// Threading contract: each call is one statement, or one immediate
// transaction for the claim (a savepoint inside a caller's plain one), on the
// repository's connection; safe from any thread. A claim in another process
// waits for the write lock within the busy time.
#pragma once

#include <optional>
#include <string_view>

#include "base/kernel/clock.h"
#include "base/kernel/error.h"
#include "store/model/resource_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::repository {

// Claims the due job with the earliest attempt time (then the oldest) for
// `lease_owner`: a pending job, or a processing one whose lease is missing
// or ran out. Returns the row as stored after the claim (status
// "processing", one more attempt, the new lease); nullopt when nothing is
// due or another claimer took the job first.
Result<std::optional<model::ResourceDeletionJob>> ClaimNextResourceDeletionJob(
    const Repository& repo, std::string_view lease_owner, Duration lease_duration);

// Deletes the job the owner holds. A job that is no longer the owner's
// (lease taken over, already completed or retried) is left alone, and that
// is no error.
Status CompleteResourceDeletionJob(const Repository& repo, std::string_view job_id,
                                   std::string_view lease_owner);

// Puts the job the owner holds back to "pending" at `next_attempt_at` with
// the error text, and drops the lease; the attempt count stays as the claim
// left it. A job that is no longer the owner's is left alone, and that is no
// error.
Status RetryResourceDeletionJob(const Repository& repo, std::string_view job_id,
                                std::string_view lease_owner, std::string_view last_error,
                                TimePoint next_attempt_at);

// When the worker should look again: the earliest attempt time of a pending
// job, or for a processing job the end of its lease when that is later than
// its attempt time; nullopt when there are no jobs. The time may be past.
Result<std::optional<TimePoint>> NextResourceDeletionWakeAt(const Repository& repo);

// Drops the lease of every job, which stays "processing" with its attempt
// count and attempt time, so the next claim takes it without waiting for the
// lease to run out; the number of jobs changed. Only where no other process
// can hold a lease (the task queue's ReleaseLeasesOfEarlierRuns).
Result<int64_t> ReleaseResourceDeletionLeases(const Repository& repo);

}  // namespace zolvex::repository
