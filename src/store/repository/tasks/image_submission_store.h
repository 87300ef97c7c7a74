// Frozen image requests (`image_submissions`): one row per route attempt
// with the sealed request (in `image_submission_requests`, or for rows
// written before that table in its own column), how often it was sent,
// whether the provider accepted it, the quota it settled and the sealed
// query that finds the provider's job later. Each send is claimed under a
// guard on the task's lease and state, so a request is never sent by a
// worker that no longer holds the task, nor beyond its budget before the
// provider accepted it.
//
// The store never opens the sealed texts.
//
// Threading contract. Free functions over a Repository; the claim (an
// immediate one) and the retry create run in one transaction of their own (a
// savepoint inside the caller's plain one). Safe from any thread as the
// Repository is.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/kernel/error.h"
#include "store/model/catalogue_records.h"
#include "store/model/task_records.h"
#include "store/repository/core/repository.h"
#include "store/repository/core/store_errors.h"

namespace zolvex::repository {

// The submission of the attempt, matched on all three keys; kErrNotFound.
zolvex::Result<model::ImageSubmission> ImageSubmission(const Repository& repo,
                                                       std::string_view attempt_id,
                                                       std::string_view task_id,
                                                       std::string_view user_id);
// Inserts the submission (a zero created_at becomes now) with its sealed
// request in a row of its own; an existing one of the same attempt is left
// as it is. True when this call stored it.
zolvex::Result<bool> CreateImageSubmission(const Repository& repo,
                                           const model::ImageSubmission& submission);
// Inserts the route attempt and its submission together; a duplicate of
// either fails both.
Status CreateImageRetry(const Repository& repo, const model::RouteAttempt& attempt,
                        const model::ImageSubmission& submission);
// Claims one more send. With max_send_count > 0 the task must be running
// under the caller's lease and the budget unspent unless accepted; with 0
// the task must be a failed one under a manual recovery lease whose current
// route run's attempt this is. On success submission.send_count is raised;
// otherwise kErrTaskStateChanged.
Status ClaimImageSubmissionSend(const Repository& repo, model::ImageSubmission& submission,
                                std::string_view lease_owner, int max_send_count);
// kErrTaskStateChanged when no such submission exists.
Status MarkImageSubmissionAccepted(const Repository& repo, model::ImageSubmission& submission);
// Records the settled quota on the task owner's submission; no row is no error.
Status RecordMediaSettlement(const Repository& repo, std::string_view attempt_id, model::Task task,
                             int64_t settled_quota);
// Sets the query cipher unless one is stored already.
Status SaveImageQueryCipher(const Repository& repo, model::ImageSubmission submission,
                            std::string_view query_cipher);
// Up to 100 submissions older than 24 hours that still hold their request;
// only the keys, query cipher and creation time are filled.
zolvex::Result<std::vector<model::ImageSubmission>> ExpiredImageSubmissionRequests(
    const Repository& repo);
// Drops the request and stores query_cipher ('' allowed).
Status ExpireImageSubmissionRequest(const Repository& repo, model::ImageSubmission submission,
                                    std::string_view query_cipher);

// The older managed endpoints' create kept for its attempt: stores `create`
// (a zero created_at becomes now) unless the attempt keeps one already, and
// answers the one kept, which is the only create that attempt may send.
zolvex::Result<model::ManagedLegacyCreate> KeepManagedLegacyCreate(
    const Repository& repo, const model::ManagedLegacyCreate& create);
// The create kept for the attempt of the task; kErrNotFound.
zolvex::Result<model::ManagedLegacyCreate> ManagedLegacyCreate(const Repository& repo,
                                                               std::string_view attempt_id,
                                                               std::string_view task_id);

}  // namespace zolvex::repository
