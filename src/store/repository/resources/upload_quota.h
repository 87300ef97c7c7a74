// The per-user daily upload budget: the day's running total
// (`user_daily_upload_usages`) and, per identified upload, the reservation
// that remembers what it charged to which day (`user_upload_reservations`).
// A reservation is settled once: cleared (bytes stay charged) when its
// resource becomes ready or is deleted while ready, released (bytes given
// back) when the upload fails or the resource is deleted before it was
// ready. Also the stored-file total the storage quota compares against.
//
// The functions ending in Tx are steps of a caller's transaction: they run
// on the repository given, opening nothing.
//
// Threading contract: as Repository. The limit check is one conditional
// UPDATE inside the reservation's transaction, so concurrent reservations
// can never pass the limit together.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/model/resource_records.h"
#include "store/repository/core/repository.h"

namespace zolvex::repository {

inline const Error kErrDailyUploadLimitExceeded = Error::New("daily upload limit exceeded");
inline const Error kErrUploadReservationExists = Error::New("upload reservation already exists");
inline const Error kErrResourceNil = Error::New("resource is nil");
// A reservation of no bytes or of a negative amount, which would lower the
// day's total instead of charging it.
inline const Error kErrInvalidUploadSize = Error::New("upload size must be positive");

// Charges size to the day when the day's total stays below limit, and
// records the reservation of the trimmed identity when it is not blank. A
// size of 0 or less is kErrInvalidUploadSize and writes nothing.
Status ReserveIdentifiedDailyUpload(const Repository& repo, std::string_view user_id,
                                    std::string_view day, std::string_view identity, int64_t size,
                                    int64_t limit);
Status ReserveDailyUpload(const Repository& repo, std::string_view user_id, std::string_view day,
                          int64_t size, int64_t limit);
// Gives bytes back; with an identity, the reservation's own day and size.
Status ReleaseIdentifiedDailyUpload(const Repository& repo, std::string_view user_id,
                                    std::string_view day, std::string_view identity, int64_t size);
Status ReleaseDailyUpload(const Repository& repo, std::string_view user_id, std::string_view day,
                          int64_t size);
// Deletes the reservation; the bytes stay charged.
Status ClearUploadReservation(const Repository& repo, std::string_view user_id,
                              std::string_view identity);
Result<std::vector<model::UserUploadReservation>> ListUploadReservations(const Repository& repo);
// Absent when either argument is blank or there is none.
Result<std::optional<model::UserUploadReservation>> UploadReservation(const Repository& repo,
                                                                      std::string_view user_id,
                                                                      std::string_view identity);
// Bytes of the user's distinct ready stored files (an empty provider counts
// as "local"; the largest size of each stored object).
Result<int64_t> UserStoredFileBytes(const Repository& repo, std::string_view user_id);
Result<int64_t> DailyUploadBytes(const Repository& repo, std::string_view user_id,
                                 std::string_view day);
// The settling save of each resource, in one transaction.
Status SaveResources(const Repository& repo, std::vector<model::Resource>& resources);

// The trimmed upload key when not blank, else the trimmed id; "" for none.
std::string ResourceUploadIdentity(const model::Resource* resource);
Status SaveResourceSettlingReservation(const Repository& tx, model::Resource* resource);
Status SettleDeletedResourceReservation(const Repository& tx, const model::Resource* resource);
Status SettleDeletedResources(const Repository& tx, const std::vector<model::Resource>& resources);
Result<std::optional<model::UserUploadReservation>> LookupUploadReservationTx(
    const Repository& tx, std::string_view user_id, std::string_view identity);
Status ClearUploadReservationTx(const Repository& tx, std::string_view user_id,
                                std::string_view identity);
Status ReleaseIdentifiedDailyUploadTx(const Repository& tx, std::string_view user_id,
                                      std::string_view day, std::string_view identity,
                                      int64_t size);

}  // namespace zolvex::repository
